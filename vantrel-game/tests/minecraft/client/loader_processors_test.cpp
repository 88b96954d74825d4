#include "game/minecraft/client/loader_processors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "game/minecraft/client/install_output.hpp"
#include "support/client_vendors.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;
using core::json::Value;

constexpr std::string_view kProcessor = "com.example:fake-processor:1.0";

mc::VersionInfo version_with(const Value& members) {
  Value document = {{"id", "1.20.1-47.2.0"}, {"type", "release"}};
  for (const auto& [key, value] : members.items()) document[key] = value;
  auto version = mc::version_info_from_value(document);
  EXPECT_TRUE(version.has_value());
  return *version;
}

Value processor(std::vector<std::string> args, std::optional<Value> sides = std::nullopt,
                std::string jar = std::string(kProcessor)) {
  Value entry = {{"jar", jar}, {"args", std::move(args)}};
  if (sides) entry["sides"] = *sides;
  return entry;
}

class LoaderProcessors : public ::testing::Test {
 protected:
  test::TempDir base;
  test::TempDir runtime;

  LoaderProcessors() {
    const fs::path jar = base / "libraries/com/example/fake-processor/1.0/fake-processor-1.0.jar";
    fs::create_directories(jar.parent_path());
    test::write_file(jar, test::ClientVendors::processor_jar());
  }

  ClientInstallOptions options(bool with_runtime = true) const {
    ClientInstallOptions o;
    o.baseDir = base.path();
    o.gameVersion = "1.20.1";
    o.loader = "forge";
    o.platform = {"linux", "amd64", ":", "64"};
    if (with_runtime) {
      o.runtimeDir = runtime.path();
      o.java = "/usr/bin/java";
    }
    return o;
  }

  std::expected<void, std::string> run(const Value& processors, std::string& err, bool with_runtime = true,
                                       const Value& data = Value::object()) {
    const mc::VersionInfo version =
        version_with({{"processors", processors}, {"data", data}, {"javaVersion", {{"majorVersion", 17}}}});
    std::expected<void, std::string> ran;
    // The install's Java: the computer's own, none without a runtime folder.
    const std::optional<fs::path> java = with_runtime ? std::optional<fs::path>("/usr/bin/java") : std::nullopt;
    err = test::capture_stderr([&] { ran = run_loader_processors(options(with_runtime), version, java); });
    return ran;
  }
};

TEST(ClientProcessors, KeepsTheClientSideOfAReadableList) {
  const Value list = {processor({"a"}, Value{"server"}), processor({"b"}), processor({"c"}, Value{"client", "server"}),
                      processor({"d"}, Value::array())};
  auto kept = client_processors(version_with({{"processors", list}}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].args, std::vector<std::string>{"b"});
  EXPECT_EQ(kept[0].sides, std::nullopt);
  EXPECT_EQ(kept[1].args, std::vector<std::string>{"c"});

  for (const Value& unreadable :
       {Value("processors"), Value{{"jar", "x"}}, Value{Value{{"args", {"a"}}}}, Value{Value{{"jar", 5}}},
        Value{Value{{"jar", "x"}, {"args", "a"}}}, Value{Value{{"jar", "x"}, {"classpath", {1}}}}, Value{5}}) {
    EXPECT_TRUE(client_processors(version_with({{"processors", unreadable}})).empty()) << unreadable.dump();
  }
}

TEST(ProcessorArguments, ExpandFromTheDataMap) {
  ClientInstallOptions options;
  options.baseDir = "/b";
  options.gameVersion = "1.20.1";
  options.platform = {"linux", "amd64", ":", "64"};
  const mc::VersionInfo version =
      version_with({{"data",
                     {{"MINECRAFT_JAR", {{"client", "/elsewhere.jar"}}},
                      {"BINPATCH", {{"client", "[net.minecraftforge:forge:1.20.1-47.2.0:clientdata@lzma]"}}},
                      {"MOJMAPS_SHA", {{"client", "'0123abcd'"}, {"server", "'ffff'"}}},
                      {"SERVER_ONLY", {{"server", "x"}}},
                      {"ESCAPE", {{"client", "[a:b:../../../x]"}}}}}});
  const auto data = processor_data_map(options, version);
  EXPECT_EQ(data.count("SERVER_ONLY"), 0u);
  struct Case {
    std::string argument;
    std::string expanded;
  };
  const std::vector<Case> cases{
      {"{MINECRAFT_JAR}", "/b/versions/1.20.1/1.20.1.jar"},
      {"{BINPATCH}", "/b/libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-clientdata.lzma"},
      {"{NOT_IN_MAP}", "{NOT_IN_MAP}"},
      {"{MOJMAPS_SHA}", "'0123abcd'"},
      {"{SIDE}", "client"},
      {"{MINECRAFT_VERSION}", "1.20.1"},
      {"{ROOT}", "/b"},
      {"{LIBRARY_DIR}", "/b/libraries"},
      {"[com.example:made:1.0@txt]", "/b/libraries/com/example/made/1.0/made-1.0.txt"},
      {"{}", "{}"},
      {"", ""},
      {"--output", "--output"},
      {"{ROOT}/x", "{ROOT}/x"},
  };
  for (const Case& c : cases) {
    auto expanded = expand_processor_argument(c.argument, data, options);
    ASSERT_TRUE(expanded.has_value()) << c.argument << ": " << expanded.error();
    EXPECT_EQ(*expanded, c.expanded) << c.argument;
  }
  // "[]" names no library at all: its path would start at the root.
  for (std::string refused : {"{ESCAPE}", "[a:b:../../../x]", "[]"}) {
    auto expanded = expand_processor_argument(refused, data, options);
    ASSERT_FALSE(expanded.has_value()) << refused;
    EXPECT_TRUE(expanded.error().starts_with("A library's path would leave the libraries folder: ")) << refused;
  }
}

TEST_F(LoaderProcessors, RunTheClientSideWithTheRealJava) {
  const fs::path out = base / "libraries/com/example/made/1.0/made-1.0.txt";
  std::string err;
  set_install_progress_enabled(true);
  ::testing::internal::CaptureStdout();
  auto ran = run(Value{processor({"--output", "[com.example:server:1.0@txt]"}, Value{"server"}),
                       processor({"--output", "{MADE}", "--version", "{MINECRAFT_VERSION}"})},
                 err, true, Value{{"MADE", {{"client", "[com.example:made:1.0@txt]"}}}});
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  set_install_progress_enabled(false);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(err, "Preparing the loader (1/1)...\n");
  EXPECT_EQ(stdout_text,
            fmt::format("{{\"progress\":{{\"index\":0,\"name\":\"{}\",\"stage\":\"processors\",\"total\":1}}}}\n",
                        kProcessor));
  EXPECT_EQ(test::read_file(out), "--output\n" + out.string() + "\n--version\n1.20.1");
  EXPECT_FALSE(fs::exists(base / "libraries/com/example/server"));
}

TEST_F(LoaderProcessors, AFailingProcessorIsNamedWithItsLastErrorLine) {
  std::string err;
  auto ran = run(Value{processor({"--fail", "--output", "[com.example:first:1.0@txt]"}),
                       processor({"--output", "[com.example:second:1.0@txt]"})},
                 err);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), fmt::format("A loader processor ({}) failed: The patch does not fit this jar", kProcessor));
  EXPECT_EQ(err, "Preparing the loader (1/2)...\n");
  EXPECT_FALSE(fs::exists(base / "libraries/com/example/second"));
}

TEST_F(LoaderProcessors, AProcessorFillingBothStreamsFinishes) {
  std::string err;
  auto ran = run(Value{processor({"--flood", "--output", "[com.example:flooded:1.0@txt]"})}, err);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(fs::exists(base / "libraries/com/example/flooded/1.0/flooded-1.0.txt"));
}

TEST_F(LoaderProcessors, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string label;
    Value processors;
    bool with_runtime;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no runtime folder", Value{processor({})}, false, "This loader's install needs Java: pass --runtime-dir."},
      {"a jar outside the libraries", Value{processor({}, std::nullopt, "a:b:../../../x")}, true,
       "A library's path would leave the libraries folder: a/b/../../../x/b-../../../x.jar"},
      {"a jar without a manifest", Value{processor({}, std::nullopt, "com.example:absent:1.0")}, true,
       "No Main-Class in processor jar com.example:absent:1.0"},
  };
  for (const Case& c : cases) {
    std::string err;
    auto ran = run(c.processors, err, c.with_runtime);
    ASSERT_FALSE(ran.has_value()) << c.label;
    EXPECT_EQ(ran.error(), c.error) << c.label;
  }
  // Only server-side processors, or none that read: nothing to do, no Java needed.
  for (const Value& nothing : {Value{processor({}, Value{"server"})}, Value("run"), Value::object()}) {
    std::string err;
    EXPECT_TRUE(run(nothing, err, false).has_value()) << nothing.dump();
    EXPECT_EQ(err, "");
  }
}

TEST_F(LoaderProcessors, TheMainClassComesFromTheFirstUsableManifestLine) {
  test::TempDir scratch;
  struct Case {
    std::string manifest;
    bool runs;
  };
  const std::vector<Case> cases{
      {"Manifest-Version: 1.0\r\nMain-Class:\r\nMain-Class: Fake Processor\r\n", true},
      {"Main-Class:\n", false},
      {"Manifest-Version: 1.0\n", false},
      // A manifest is read only within its cap of 1 MiB.
      {"Main-Class: Fake Processor\n" + std::string(1024 * 1024 - 27, '\n'), true},
      {"Main-Class: Fake Processor\n" + std::string(1024 * 1024 - 26, '\n'), false},
  };
  for (const Case& c : cases) {
    test::write_zip(scratch / "p.jar",
                    std::vector<test::ZipEntry>{test::ZipEntry::file("META-INF/MANIFEST.MF", c.manifest),
                                                test::ZipEntry::file("FakeProcessor.class", "")});
    // The class inside is empty, so a found main class still fails in Java: what matters is
    // which message comes back.
    const fs::path jar = base / "libraries/com/example/manifest/1.0/manifest-1.0.jar";
    fs::create_directories(jar.parent_path());
    fs::copy_file(scratch / "p.jar", jar, fs::copy_options::overwrite_existing);
    std::string err;
    auto ran = run(Value{processor({}, std::nullopt, "com.example:manifest:1.0")}, err);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().starts_with("A loader processor (com.example:manifest:1.0) failed: "), c.runs) << ran.error();
  }
}

class InstallerExtracts : public ::testing::Test {
 protected:
  test::ClientVendors client;
  test::TempDir base;

  std::expected<void, std::string> restore(const std::vector<std::string>& names, std::string& err) {
    std::vector<mc::Library> libraries;
    for (const std::string& name : names) {
      mc::Library library;
      library.name = name;
      library.include_in_classpath = false;
      libraries.push_back(library);
    }
    std::expected<void, std::string> restored;
    err = test::capture_stderr([&] { restored = restore_installer_extracts(base.path(), libraries); });
    return restored;
  }
};

TEST_F(InstallerExtracts, PutsBackMissingFilesFromEachInstallerInVersionOrder) {
  test::ForgeInstallerSpec older;
  older.version = "1.19.4-45.1.0";
  client.publish_forge_installer(older);
  client.publish_forge_installer({});
  const fs::path present =
      base / "libraries/vantrel/forge-installer-extracts/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-server.lzma";
  fs::create_directories(present.parent_path());
  test::write_file(present, "kept");

  std::string err;
  auto restored = restore({"vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma",
                           "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:server@lzma",
                           "vantrel.forge-installer-extracts:forge:1.19.4-45.1.0:client@lzma", "org.ow2.asm:asm:9.5",
                           "vantrel.forge-installer-extracts:too-short"},
                          err);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(err,
            "Restoring 1 file(s) from Forge's installer 1.19.4-45.1.0...\n"
            "Restoring 1 file(s) from Forge's installer 1.20.1-47.2.0...\n");
  EXPECT_EQ(test::read_file(base / "libraries/vantrel/forge-installer-extracts/forge/1.20.1-47.2.0/"
                                   "forge-1.20.1-47.2.0-client.lzma"),
            "binary patches for the client");
  EXPECT_EQ(test::read_file(present), "kept");
  EXPECT_TRUE(fs::is_empty(base / ".vantrel-forge"));

  // Everything there now: no installer is fetched and nothing is said.
  const std::size_t requests = client.vendors.http().requests().size();
  restored = restore({"vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma"}, err);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(err, "");
  EXPECT_EQ(client.vendors.http().requests().size(), requests);
}

TEST_F(InstallerExtracts, ANameThatDoesNotMapBackIsRefused) {
  client.publish_forge_installer({});
  for (std::string name : {"vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:x@tar.gz",
                           "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client",
                           "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client:x@lzma"}) {
    std::string err;
    auto restored = restore({name}, err);
    ASSERT_FALSE(restored.has_value()) << name;
    EXPECT_EQ(restored.error(), name + " is not an installer file.");
    EXPECT_TRUE(fs::is_empty(base / ".vantrel-forge")) << name;
  }
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
