#include "core/minecraft/forge_installer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr const char* kVersion = "1.20.1-47.2.0";

json::Value parse(const char* text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ForgeInstaller, VersionJsonNameNeedsSpecAndJson) {
  const std::string pre_113 =
      "Forge 1.20.1-47.2.0 uses the pre-1.13 installer format, which installs from Modrinth's metadata only.";
  struct Case {
    const char* profile;
    const char* result;
  };
  const Case cases[] = {
      {R"({"spec":1,"json":"/version.json"})", "version.json"},
      {R"({"spec":"x","json":"//x"})", "x"},
      {R"({"spec":[],"json":"///"})", ""},
      {R"({"spec":null,"json":"/version.json"})", nullptr},
      {R"({"json":"/version.json"})", nullptr},
      {R"({"spec":1,"json":5})", nullptr},
      {R"({"spec":1})", nullptr},
      {R"(["spec","json"])", nullptr},
  };
  for (const auto& c : cases) {
    auto name = installer_version_json_name(parse(c.profile), kVersion);
    if (c.result != nullptr) {
      EXPECT_EQ(name.value_or("(failed)"), c.result) << c.profile;
    } else {
      EXPECT_EQ(name.has_value() ? "(named)" : name.error(), pre_113) << c.profile;
    }
  }
}

TEST(ForgeInstaller, DataCoordinatesOnlyForSafeNames) {
  struct Case {
    const char* version;
    const char* path;
    const char* coordinate;  // null: refused
  };
  const Case cases[] = {
      {kVersion, "/data/client.lzma", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma"},
      {kVersion, "data/client.lzma", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma"},
      {kVersion, "/data/mappings.client.txt",
       "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:mappings.client@txt"},
      {kVersion, "/data/client", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@bin"},
      {kVersion, "/data/.hidden", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:.hidden@bin"},
      {kVersion, "client_x-1.bin", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client_x-1@bin"},
      {kVersion, "/data/archive.", nullptr},
      {kVersion, "/data/", nullptr},
      {kVersion, "/", nullptr},
      {kVersion, "", nullptr},
      {kVersion, "/data/a..b.txt", nullptr},
      // Stem and extension are judged apart: neither holds "..".
      {kVersion, "/data/a.b..txt", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:a.b.@txt"},
      {kVersion, "/data/a b.txt", nullptr},
      {kVersion, "/data/na\xC3\xAFve.txt", nullptr},
      {kVersion, "C:\\data\\x.lzma", nullptr},
      {kVersion, "/data/x.tx:t", nullptr},
      {"1.20.1/47", "/data/client.lzma", nullptr},
      {"1.20.1:47", "/data/client.lzma", nullptr},
      {"", "/data/client.lzma", nullptr},
      {"1.20..1", "/data/client.lzma", nullptr},
  };
  for (const auto& c : cases) {
    auto coordinate = installer_data_coordinate(c.version, c.path);
    if (c.coordinate != nullptr) {
      EXPECT_EQ(coordinate.value_or("(refused)"), c.coordinate) << c.path;
    } else {
      EXPECT_EQ(coordinate.has_value() ? *coordinate : coordinate.error(),
                std::string("Forge's installer names a file this launcher will not write: ") + c.path)
          << c.version << " " << c.path;
    }
  }
}

TEST(ForgeInstaller, LibraryEntriesAreMarked) {
  struct Case {
    const char* entry;
    bool in_classpath;
    const char* marked;
  };
  const Case cases[] = {
      {R"({"name":"a","downloads":{"artifact":{"url":""}}})", true,
       R"({"downloadable":false,"downloads":{"artifact":{"url":""}},"include_in_classpath":true,"name":"a"})"},
      {R"({"name":"a","downloads":{"artifact":{"url":""}},"url":"https://m/"})", true,
       R"({"downloadable":true,"downloads":{"artifact":{"url":""}},"include_in_classpath":true,"name":"a","url":"https://m/"})"},
      {R"({"name":"a","downloads":{"artifact":{"url":"u"}},"include_in_classpath":true,"downloadable":false})", false,
       R"({"downloadable":true,"downloads":{"artifact":{"url":"u"}},"include_in_classpath":false,"name":"a"})"},
      {R"({"name":"a","downloads":[{"url":"u"}],"url":5})", true,
       R"({"downloadable":false,"downloads":[{"url":"u"}],"include_in_classpath":true,"name":"a","url":5})"},
      {R"("not an entry")", false, R"("not an entry")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(installer_library_entry(parse(c.entry), c.in_classpath)), c.marked) << c.entry;
  }
}

struct MergedView {
  std::vector<std::string> names;
  std::vector<bool> on_classpath;
  std::vector<std::string> downloadable;
};

MergedView view_of(const PartialVersionInfo& profile) {
  MergedView v;
  for (const auto& library : profile.libraries) {
    v.names.push_back(library.name);
    v.on_classpath.push_back(library.include_in_classpath);
    auto it = library.extra.find("downloadable");
    v.downloadable.push_back(it == library.extra.end() ? "-" : json::write_compact(it->second.get()));
  }
  return v;
}

TEST(ForgeInstaller, MergedProfileWithDataExtractsAndLibraries) {
  // The data keys come in another order in the file than in byte order.
  const json::Value install_profile = parse(R"({
    "spec": 1, "json": "/version.json", "version": "1.20.1-forge-47.2.0",
    "data": {
      "MAPPINGS": {"client": "/data/mappings.client.txt", "server": "/data/mappings.server.txt"},
      "BINPATCH": {"client": "/data/client.lzma", "server": "/data/server.lzma", "note": "dropped"},
      "MOJMAPS": {"client": "[net.minecraft:client:1.20.1:mappings@txt]", "server": "[s]"},
      "QUOTED": {"client": "'literal'", "server": "'other'"},
      "EMPTY": {"client": "", "server": "/data/x"},
      "TEXT": "just a text"
    },
    "libraries": [{"name": "net.minecraftforge:installertools:1.3.0", "include_in_classpath": true,
                   "downloads": {"artifact": {"url": "https://maven/installertools.jar", "sha1": "s", "size": 1}}}],
    "processors": [{"jar": "net.minecraftforge:installertools:1.3.0", "args": ["--task", "{BINPATCH}"]}]
  })");
  const json::Value version_json = parse(R"({
    "id": "1.20.1-forge-47.2.0", "inheritsFrom": "1.20.1", "type": "release",
    "mainClass": "cpw.mods.bootstraplauncher.BootstrapLauncher",
    "arguments": {"game": ["--launchTarget", "forgeclient"]},
    "libraries": [
      {"name": "net.minecraftforge:forge:1.20.1-47.2.0:universal",
       "downloads": {"artifact": {"path": "p", "url": "", "sha1": "s", "size": 2}}},
      {"name": "cpw.mods:securejarhandler:2.1.10", "url": "https://maven/"}
    ],
    "data": {"OWN": 1}, "processors": ["own"], "logging": {}, "_comment": ["x"], "extraKey": 5
  })");
  auto merged = merge_forge_version_json(install_profile, version_json, kVersion);
  ASSERT_TRUE(merged.has_value()) << merged.error();

  const std::string binpatch = "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma";
  const std::string mappings = "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:mappings.client@txt";
  EXPECT_EQ(merged->extracts,
            (std::vector<InstallerExtract>{{binpatch, "data/client.lzma"}, {mappings, "data/mappings.client.txt"}}));
  MergedView v = view_of(merged->profile);
  EXPECT_EQ(v.names, (std::vector<std::string>{"net.minecraftforge:forge:1.20.1-47.2.0:universal",
                                               "cpw.mods:securejarhandler:2.1.10",
                                               "net.minecraftforge:installertools:1.3.0", binpatch, mappings}));
  EXPECT_EQ(v.on_classpath, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(v.downloadable, (std::vector<std::string>{"false", "true", "true", "false", "false"}));

  ASSERT_TRUE(merged->profile.data.has_value());
  EXPECT_EQ(json::write_compact(merged->profile.data->get()),
            R"({"BINPATCH":{"client":"[)" + binpatch + R"(]","server":"[)" + binpatch +
                R"(]"},)"
                R"("EMPTY":{"client":"","server":"/data/x"},)"
                R"("MAPPINGS":{"client":"[)" +
                mappings + R"(]","server":"[)" + mappings +
                R"(]"},)"
                R"("MOJMAPS":{"client":"[net.minecraft:client:1.20.1:mappings@txt]","server":"[s]"},)"
                R"("QUOTED":{"client":"'literal'","server":"'other'"},"TEXT":"just a text"})");
  EXPECT_EQ(json::write_compact(merged->profile.processors->get()),
            R"([{"args":["--task","{BINPATCH}"],"jar":"net.minecraftforge:installertools:1.3.0"}])");
  EXPECT_EQ(merged->profile.id, "1.20.1-forge-47.2.0");
  EXPECT_EQ(merged->profile.inheritsFrom, "1.20.1");
  ASSERT_TRUE(merged->profile.arguments.has_value());
  EXPECT_EQ(merged->profile.arguments->game.size(), 2u);
}

TEST(ForgeInstaller, ProcessorsAndMissingPartsOfEitherDocument) {
  auto processors_of = [](const char* profile) -> std::string {
    auto merged = merge_forge_version_json(parse(profile), parse(R"({"id":"f"})"), kVersion);
    EXPECT_TRUE(merged.has_value());
    if (!merged) return "(failed)";
    return merged->profile.processors ? json::write_compact(merged->profile.processors->get()) : "(none)";
  };
  EXPECT_EQ(processors_of(R"({"spec":1})"), "[]");
  EXPECT_EQ(processors_of(R"({"processors":null})"), "(none)");
  EXPECT_EQ(processors_of(R"({"processors":{"odd":true}})"), R"({"odd":true})");
  EXPECT_EQ(processors_of("[]"), "[]");

  // No "libraries" in the version JSON: the installer's and the extracts' entries remain.
  auto without = merge_forge_version_json(
      parse(R"({"data":{"BINPATCH":{"client":"/data/client.lzma"}},"libraries":[{"name":"i:t:1"}]})"),
      parse(R"({"id":"f"})"), kVersion);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(view_of(without->profile).names,
            (std::vector<std::string>{"i:t:1", "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma"}));
}

TEST(ForgeInstaller, FailuresAsTexts) {
  struct Case {
    const char* profile;
    const char* version_json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"spec":1})", "[]", "Forge's version JSON is not an object."},
      {R"({"spec":1})", "null", "Forge's version JSON is not an object."},
      {R"({"data":{"X":{"client":"/data/a b"}}})", "[]",
       "Forge's installer names a file this launcher will not write: /data/a b"},
      {R"({"spec":1})", R"({"type":"release"})",
       "Forge 1.20.1-47.2.0's installer could not be read: missing field `id`"},
      {R"({"spec":1})", R"({"id":"f","libraries":[{"url":"u"}]})",
       "Forge 1.20.1-47.2.0's installer could not be read: missing field `name`"},
      {R"({"libraries":[{"name":5}]})", R"({"id":"f"})",
       "Forge 1.20.1-47.2.0's installer could not be read: invalid type: integer `5`, expected a string"},
      {R"({"spec":1})", R"({"id":"f","arguments":{"game":[5]}})",
       "Forge 1.20.1-47.2.0's installer could not be read: data did not match any variant of untagged enum "
       "Argument"},
  };
  for (const auto& c : cases) {
    auto merged = merge_forge_version_json(parse(c.profile), parse(c.version_json), kVersion);
    ASSERT_FALSE(merged.has_value()) << c.version_json;
    EXPECT_EQ(merged.error(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
