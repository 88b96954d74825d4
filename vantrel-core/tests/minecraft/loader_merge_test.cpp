#include "core/minecraft/loader_merge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::minecraft {
namespace {

VersionInfo vanilla_of(const char* text) {
  auto v = version_info_from_value(*json::parse_value(text));
  EXPECT_TRUE(v.has_value()) << v.error().text();
  return v ? *v : VersionInfo{};
}

PartialVersionInfo profile_of(const char* text) {
  auto p = partial_version_info_from_value(*json::parse_value(text));
  EXPECT_TRUE(p.has_value()) << p.error().text();
  return p ? *p : PartialVersionInfo{};
}

struct Listed {
  std::string name;
  bool on_classpath;
  friend bool operator==(const Listed&, const Listed&) = default;
  friend void PrintTo(const Listed& listed, std::ostream* out) {
    *out << listed.name << (listed.on_classpath ? " (on the classpath)" : " (off)");
  }
};

std::vector<Listed> listed(const VersionInfo& v) {
  std::vector<Listed> out;
  for (const auto& library : v.libraries) out.push_back({library.name, library.include_in_classpath});
  return out;
}

std::vector<std::string> plain_texts(const std::vector<Argument>& arguments) {
  std::vector<std::string> out;
  for (const auto& a : arguments) out.push_back(std::get<Argument::Plain>(a.form).text);
  return out;
}

const VersionInfo kVanilla = vanilla_of(R"({
  "id": "1.20.1", "type": "release", "mainClass": "net.minecraft.client.main.Main",
  "releaseTime": "2023-06-12T13:25:51+00:00", "time": "t",
  "libraries": [{"name": "A:x:1", "url": "kept"}, {"name": "B:y:2"}],
  "arguments": {"game": ["--username"], "jvm": ["-cp", "${classpath}"]},
  "assetIndex": {"id": "5"}, "logging": {"client": {}}, "data": {"OLD": 1}, "processors": [1],
  "downloads": {"client": {}}, "assets": "5", "javaVersion": {"majorVersion": 17}
})");

TEST(LoaderMerge, VanillaLibrariesFirstAndSupersededOnesOffTheClasspath) {
  using L = std::vector<Listed>;
  auto merged = merge_loader_profile(profile_of(R"({"id":"p","libraries":[{"name":"A:x:3"}]})"), kVanilla, "1.20.1");
  EXPECT_EQ(listed(merged), (L{{"A:x:1", false}, {"B:y:2", true}, {"A:x:3", true}}));
  // Nothing else of a library changes.
  EXPECT_EQ(json::write_compact(merged.libraries[0].extra.at("url").get()), "\"kept\"");

  auto off = merge_loader_profile(
      profile_of(R"({"id":"p","libraries":[{"name":"A:x:3","include_in_classpath":false}]})"), kVanilla, "1.20.1");
  EXPECT_EQ(listed(off), (L{{"A:x:1", true}, {"B:y:2", true}, {"A:x:3", false}}));

  auto placeholder = merge_loader_profile(
      profile_of(R"({"id":"p","libraries":[{"name":"A:x:${modrinth.gameVersion}"}]})"), kVanilla, "1.20.1");
  EXPECT_EQ(listed(placeholder), (L{{"A:x:1", false}, {"B:y:2", true}, {"A:x:1.20.1", true}}));
}

TEST(LoaderMerge, FieldsComeFromTheProfileOrTheVanillaVersionAsSettled) {
  auto merged =
      merge_loader_profile(profile_of(R"({"id":"fabric-loader-0.16.9-${modrinth.gameVersion}"})"), kVanilla, "1.20.1");
  EXPECT_EQ(merged.id, "fabric-loader-0.16.9-1.20.1");
  EXPECT_EQ(merged.type, "");
  EXPECT_EQ(merged.mainClass, "net.minecraft.client.main.Main");
  EXPECT_EQ(merged.releaseTime, "");
  EXPECT_EQ(merged.time, "");
  EXPECT_EQ(merged.assetIndex, kVanilla.assetIndex);
  EXPECT_EQ(merged.logging, kVanilla.logging);
  EXPECT_FALSE(merged.data.has_value());
  EXPECT_FALSE(merged.processors.has_value());
  EXPECT_EQ(merged.extra, kVanilla.extra);
  EXPECT_EQ(merged.extra.size(), 3u);

  auto named =
      merge_loader_profile(profile_of(R"({"id":"p","type":"release","mainClass":"","releaseTime":"r","time":"t",
                     "data":{"NEW":2},"processors":[],"minecraftArguments":"--tweakClass X"})"),
                           kVanilla, "1.20.1");
  EXPECT_EQ(named.mainClass, "");
  EXPECT_EQ(named.type, "release");
  EXPECT_EQ(named.releaseTime, "r");
  EXPECT_EQ(json::write_compact(named.data->get()), R"({"NEW":2})");
  EXPECT_EQ(json::write_compact(named.processors->get()), "[]");
  EXPECT_EQ(named.minecraftArguments, std::optional<std::string>("--tweakClass X"));
}

TEST(LoaderMerge, ArgumentListsAreJoinedVanillaFirst) {
  auto jvm_only =
      merge_loader_profile(profile_of(R"({"id":"p","arguments":{"jvm":["-DFabricMcEmu=x"]}})"), kVanilla, "1.20.1");
  ASSERT_TRUE(jvm_only.arguments.has_value());
  EXPECT_EQ(plain_texts(jvm_only.arguments->game), (std::vector<std::string>{"--username"}));
  EXPECT_EQ(plain_texts(jvm_only.arguments->jvm), (std::vector<std::string>{"-cp", "${classpath}", "-DFabricMcEmu=x"}));
}

// A version that still writes its game arguments as one line keeps them, and its class path,
// under whatever a profile adds; only a profile's own line replaces the vanilla one.
TEST(LoaderMerge, AVanillaArgumentLineSurvivesEveryProfile) {
  const VersionInfo legacy = vanilla_of(
      R"({"id":"1.12.2","type":"release","minecraftArguments":"--username ${auth_player_name}  --version x"})");
  using Texts = std::vector<std::string>;
  const Texts legacy_game{"--username", "${auth_player_name}", "--version", "x"};
  const Texts legacy_jvm{"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"};
  struct Case {
    std::string label;
    std::string profile;
    std::optional<Texts> game;  // none: no argument lists at all
    Texts jvm;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases{
      {"neither form", R"({"id":"p"})", std::nullopt, {}, "--username ${auth_player_name}  --version x"},
      {"only JVM arguments", R"({"id":"p","arguments":{"jvm":["-DFabricMcEmu=x"]}})", legacy_game,
       Texts{legacy_jvm[0], legacy_jvm[1], legacy_jvm[2], "-DFabricMcEmu=x"},
       "--username ${auth_player_name}  --version x"},
      {"empty lists", R"({"id":"p","arguments":{"game":[],"jvm":[]}})", legacy_game, legacy_jvm,
       "--username ${auth_player_name}  --version x"},
      {"game arguments", R"({"id":"p","arguments":{"game":["--x"]}})",
       Texts{legacy_game[0], legacy_game[1], legacy_game[2], legacy_game[3], "--x"}, legacy_jvm,
       "--username ${auth_player_name}  --version x"},
      {"its own line", R"({"id":"p","minecraftArguments":"--tweakClass T"})", std::nullopt, {}, "--tweakClass T"},
      {"its own line and JVM arguments",
       R"({"id":"p","minecraftArguments":"--tweakClass T","arguments":{"jvm":["-Dy"]}})", Texts{"--tweakClass", "T"},
       Texts{legacy_jvm[0], legacy_jvm[1], legacy_jvm[2], "-Dy"}, "--tweakClass T"},
  };
  for (const Case& c : cases) {
    const VersionInfo merged = merge_loader_profile(profile_of(c.profile.c_str()), legacy, "1.12.2");
    EXPECT_EQ(merged.minecraftArguments, c.line) << c.label;
    ASSERT_EQ(merged.arguments.has_value(), c.game.has_value()) << c.label;
    if (!c.game) continue;
    EXPECT_EQ(plain_texts(merged.arguments->game), *c.game) << c.label;
    EXPECT_EQ(plain_texts(merged.arguments->jvm), c.jvm) << c.label;
  }
}

// A profile supersedes only the vanilla library of the same group, artifact and classifier,
// and a natives entry only by another natives entry: a newer LWJGL keeps every natives jar.
TEST(LoaderMerge, ClassifiersAndNativesEntriesAreLibrariesOfTheirOwn) {
  using L = std::vector<Listed>;
  const VersionInfo vanilla = vanilla_of(R"({
    "id": "1.20.1", "type": "release",
    "libraries": [{"name": "org.lwjgl:lwjgl:3.3.1"}, {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux"},
                  {"name": "org.lwjgl:lwjgl:3.3.1:natives-windows"}, {"name": "org.lwjgl.lwjgl:lwjgl:2.9.4"},
                  {"name": "org.lwjgl.lwjgl:lwjgl:2.9.4", "natives": {"linux": "natives-linux"}},
                  {"name": "com.mojang:text2speech:1.17.9@zip"}]
  })");
  struct Case {
    std::string profile_library;
    L vanilla_after;
  };
  const std::vector<Case> cases{
      {R"({"name":"org.lwjgl:lwjgl:3.3.3"})",
       {{"org.lwjgl:lwjgl:3.3.1", false},
        {"org.lwjgl:lwjgl:3.3.1:natives-linux", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"com.mojang:text2speech:1.17.9@zip", true}}},
      {R"({"name":"org.lwjgl:lwjgl:3.3.3:natives-linux"})",
       {{"org.lwjgl:lwjgl:3.3.1", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-linux", false},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"com.mojang:text2speech:1.17.9@zip", true}}},
      {R"({"name":"org.lwjgl.lwjgl:lwjgl:2.9.5"})",
       {{"org.lwjgl:lwjgl:3.3.1", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-linux", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", false},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"com.mojang:text2speech:1.17.9@zip", true}}},
      {R"({"name":"org.lwjgl.lwjgl:lwjgl:2.9.5","natives":{"linux":"natives-linux"}})",
       {{"org.lwjgl:lwjgl:3.3.1", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-linux", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", false},
        {"com.mojang:text2speech:1.17.9@zip", true}}},
      // The packaging is no part of a library's identity.
      {R"({"name":"com.mojang:text2speech:1.18.0"})",
       {{"org.lwjgl:lwjgl:3.3.1", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-linux", true},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"org.lwjgl.lwjgl:lwjgl:2.9.4", true},
        {"com.mojang:text2speech:1.17.9@zip", false}}},
  };
  for (const Case& c : cases) {
    const std::string profile = R"({"id":"p","libraries":[)" + c.profile_library + "]}";
    const VersionInfo merged = merge_loader_profile(profile_of(profile.c_str()), vanilla, "1.20.1");
    L after = listed(merged);
    ASSERT_EQ(after.size(), c.vanilla_after.size() + 1) << c.profile_library;
    after.pop_back();
    EXPECT_EQ(after, c.vanilla_after) << c.profile_library;
  }
}

TEST(LoaderMerge, LauncherMetadataProfiles) {
  auto read = [](const char* file) {
    std::ifstream in(std::filesystem::path(VANTREL_TEST_DATA) / "minecraft" / file, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  auto vanilla = version_info_from_value(*json::parse_value(read("vanilla-1.20.1.json")));
  auto fabric = partial_version_info_from_value(*json::parse_value(read("fabric-loader-0.16.9.json")));
  ASSERT_TRUE(vanilla && fabric);
  auto merged = merge_loader_profile(*fabric, *vanilla, "1.20.1");
  EXPECT_EQ(merged.id, "fabric-loader-0.16.9-1.20.1");
  EXPECT_EQ(merged.mainClass, "net.fabricmc.loader.impl.launch.knot.KnotClient");
  ASSERT_EQ(merged.libraries.size(), vanilla->libraries.size() + fabric->libraries.size());
  // Fabric's asm supersedes the vanilla one; its intermediary names the game version.
  EXPECT_EQ(merged.libraries[1].name, "org.ow2.asm:asm:9.6");
  EXPECT_FALSE(merged.libraries[1].include_in_classpath);
  EXPECT_EQ(merged.libraries[vanilla->libraries.size() + 2].name, "net.fabricmc:intermediary:1.20.1");
  EXPECT_EQ(merged.arguments->jvm.size(), vanilla->arguments->jvm.size() + 1);

  auto legacy = version_info_from_value(*json::parse_value(read("legacy-1.12.2.json")));
  auto forge = partial_version_info_from_value(*json::parse_value(read("forge-1.12.2-14.23.5.2859.json")));
  ASSERT_TRUE(legacy && forge);
  auto old = merge_loader_profile(*forge, *legacy, "1.12.2");
  EXPECT_EQ(old.minecraftArguments, forge->minecraftArguments);
  EXPECT_FALSE(old.arguments.has_value());
}

}  // namespace
}  // namespace vantrel::core::minecraft
