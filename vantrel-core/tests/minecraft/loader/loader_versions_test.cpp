#include "core/minecraft/loader/loader_versions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

// A maven-metadata.xml document listing these versions, shaped like the repositories'.
std::string maven_metadata(std::initializer_list<std::string_view> versions) {
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <groupId>net.minecraftforge</groupId>\n"
      "  <artifactId>forge</artifactId>\n  <versioning>\n    <release>1.21.1-52.0.1</release>\n    <versions>\n";
  for (std::string_view v : versions) document.append("      <version>").append(v).append("</version>\n");
  document += "    </versions>\n  </versioning>\n</metadata>\n";
  return document;
}

const std::string kForgeMetadata =
    maven_metadata({"1.20.10-50.0.1", "1.20-46.0.0", "1.20.1-47.1.0", "1.20.1-47.2.0", "1.20.1-47.10.0-rc",
                    "1.20.1-47.9.3", "1.7.10-10.13.4.1614-1.7.10", "1.7.10-10.13.2.1291"});
const std::string kNeoForgeMetadata =
    maven_metadata({"20.4.80-beta", "20.4.237", "20.4.190", "21.0.167", "21.0.10-beta", "21.1.1", "210.0.1"});

json::Value parse_answer(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

TEST(MavenMetadataVersions, TakesTheTrimmedTextOfEveryClosedVersionElement) {
  EXPECT_EQ(maven_metadata_versions("<a><version>  47.2.0\n</version><version></version><version>x"),
            (std::vector<std::string>{"47.2.0", ""}));
  EXPECT_EQ(maven_metadata_versions("<release>1</release><latest>2</latest>"), std::vector<std::string>{});
  EXPECT_EQ(maven_metadata_versions("<version>a&amp;b</version><version>\t<b>c</b> </version>"),
            (std::vector<std::string>{"a&amp;b", "<b>c</b>"}));
  EXPECT_EQ(maven_metadata_versions(maven_metadata({"1", "2"})), (std::vector<std::string>{"1", "2"}));
}

TEST(CompareLoaderVersions, ComparesRunsOfDigitsAsNumbers) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  const Case cases[] = {
      {"1.20.1-47.10.0", "1.20.1-47.9.3", true},
      {"1.20.1-47.9.3", "1.20.1-47.10.0", false},
      {"47.2", "47.2.0", false},
      {"47.2.0", "47.2", false},
      {"47.2.1", "47.2", true},
      {"21.0.0-beta", "21.0.0", false},
      {"21.0.1-beta", "21.0.0", true},
      {"", "0", false},
      // A run too large for 64 bits is left out of the list.
      {"1.99999999999999999999999.2", "1.3", false},
      {"1.3", "1.99999999999999999999999.2", true},
      {"18446744073709551615", "18446744073709551614", true},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_loader_versions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ForgeBuildFor, ChoosesTheRequestedOrTheNewestBuildOfTheMinecraftVersion) {
  struct Case {
    std::string_view minecraft;
    std::optional<std::string> requested;
    std::string build;
  };
  const Case cases[] = {
      {"1.20.1", std::nullopt, "1.20.1-47.10.0-rc"},
      {"1.20.1", "47.2.0", "1.20.1-47.2.0"},
      {"1.20.1", "1.20.1-47.1.0", "1.20.1-47.1.0"},
      {"1.20.1", "47.10.0", "1.20.1-47.10.0-rc"},
      {"1.20.1", "99.0.0", "1.20.1-47.10.0-rc"},
      {"1.7.10", "10.13.4.1614", "1.7.10-10.13.4.1614-1.7.10"},
      {"1.7.10", std::nullopt, "1.7.10-10.13.4.1614-1.7.10"},
      {"1.20", std::nullopt, "1.20-46.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge_build_for(kForgeMetadata, c.minecraft, c.requested), c.build)
        << c.minecraft << " " << c.requested.value_or("<none>");
  }
  // 47.2 and 47.2.0 compare equal: the one listed first stays.
  EXPECT_EQ(forge_build_for(maven_metadata({"1.20.1-47.2", "1.20.1-47.2.0"}), "1.20.1", std::nullopt), "1.20.1-47.2");
  EXPECT_EQ(forge_build_for(maven_metadata({"1.20.1-47.2.0", "1.20.1-47.2"}), "1.20.1", std::nullopt), "1.20.1-47.2.0");
  EXPECT_EQ(forge_build_for(kForgeMetadata, "1.21.1", std::nullopt),
            std::unexpected(std::string("Forge has no build for Minecraft 1.21.1.")));
  EXPECT_EQ(forge_build_for("no versions here", "1.20.1", "47.2.0"),
            std::unexpected(std::string("Forge has no build for Minecraft 1.20.1.")));
}

TEST(PickNeoforgeBuild, KeepsTheBuildsOfTheMinorAndPatchAndHonoursOnlyExactRequests) {
  struct Case {
    std::string_view minecraft;
    std::optional<std::string> requested;
    std::string build;
  };
  const Case cases[] = {
      {"1.20.4", std::nullopt, "20.4.237"},
      {"1.20.4", "20.4.190", "20.4.190"},
      {"1.20.4", "190", "20.4.237"},
      {"1.21", std::nullopt, "21.0.167"},
      {"1.21", "21.0.10-beta", "21.0.10-beta"},
      {"1.21.1", std::nullopt, "21.1.1"},
      // A version without the leading 1 is read as minor and patch already.
      {"21.1", std::nullopt, "21.1.1"},
      {"210", std::nullopt, "210.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_neoforge_build(kNeoForgeMetadata, c.minecraft, c.requested), c.build)
        << c.minecraft << " " << c.requested.value_or("<none>");
  }
  EXPECT_EQ(pick_neoforge_build(kNeoForgeMetadata, "1.22", std::nullopt),
            std::unexpected(std::string("NeoForge has no build for Minecraft 1.22 yet.")));
  // Empty pieces count: "1..4" asks for ".4." builds.
  EXPECT_EQ(pick_neoforge_build(maven_metadata({".4.1"}), "1..4", std::nullopt), ".4.1");
}

TEST(NeoforgeBuildPrefix, TakesMinorAndPatchOfTheMinecraftVersion) {
  EXPECT_EQ(neoforge_build_prefix("1.20.4"), "20.4.");
  EXPECT_EQ(neoforge_build_prefix("1.21"), "21.0.");
  EXPECT_EQ(neoforge_build_prefix("24.1"), "24.1.");
  EXPECT_EQ(neoforge_build_prefix("1"), "0.0.");
  EXPECT_EQ(neoforge_build_prefix("25"), "25.0.");
}

TEST(ForgeInstallerUrl, PutsTheBuildIntoTheRepositoryPathAsOneSegment) {
  EXPECT_EQ(forge_installer_url(ServerKind::forge, "1.20.1-47.2.0", "https://maven.forge.example"),
            "https://maven.forge.example/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar");
  EXPECT_EQ(forge_installer_url(ServerKind::neoforge, "20.4.237", "https://maven.neo.example"),
            "https://maven.neo.example/releases/net/neoforged/neoforge/20.4.237/neoforge-20.4.237-installer.jar");
  EXPECT_EQ(forge_installer_url(ServerKind::forge, "47.2.0/../x?y", "https://m"),
            "https://m/net/minecraftforge/forge/47.2.0%2F..%2Fx%3Fy/forge-47.2.0%2F..%2Fx%3Fy-installer.jar");
  EXPECT_EQ(forge_installer_url(ServerKind::neoforge, "1#a b", "https://m"),
            "https://m/releases/net/neoforged/neoforge/1%23a%20b/neoforge-1%23a%20b-installer.jar");
  for (ServerKind kind : {ServerKind::vanilla, ServerKind::paper, ServerKind::fabric, ServerKind::quilt}) {
    EXPECT_EQ(forge_installer_url(kind, "1", "https://m"),
              std::unexpected(std::string(server_kind_word(kind)) + " does not have a versioned installer"));
  }
}

TEST(StableInstallerUrl, TakesTheFirstStableEntryElseTheFirstEntry) {
  struct Case {
    const char* index;
    std::expected<std::string, std::string> url;
  };
  const Case cases[] = {
      {R"([{"url":"https://i/1.1.0.jar","version":"1.1.0","stable":false},
           {"url":"https://i/1.0.1.jar","version":"1.0.1","stable":true},
           {"url":"https://i/1.0.0.jar","version":"1.0.0","stable":true}])",
       "https://i/1.0.1.jar"},
      {R"([{"url":"https://i/a.jar"},{"url":"https://i/b.jar","stable":"true"}])", "https://i/a.jar"},
      {R"([7,{"url":"https://i/b.jar","stable":true}])", "https://i/b.jar"},
      {R"([{"stable":true},{"url":"https://i/b.jar","stable":true}])",
       std::unexpected("the chosen Fabric installer has no URL")},
      {R"([7,{"url":"https://i/b.jar"}])", std::unexpected("the chosen Fabric installer has no URL")},
      {R"([{"url":3}])", std::unexpected("the chosen Fabric installer has no URL")},
      {"[]", std::unexpected("the Fabric installer index is empty")},
      {R"({"url":"https://i/a.jar"})", std::unexpected("the Fabric installer index is not a list")},
  };
  for (const Case& c : cases) EXPECT_EQ(stable_installer_url(parse_answer(c.index)), c.url) << c.index;
}

TEST(QuiltMappings, AddressesTheVersionEncodedAndNeedsANonEmptyList) {
  EXPECT_EQ(quilt_intermediary_url("1.21.1", "https://meta.quilt.example"),
            "https://meta.quilt.example/v3/versions/intermediary/1.21.1");
  EXPECT_EQ(quilt_intermediary_url("1.21 pre/1?", "https://meta.quilt.example"),
            "https://meta.quilt.example/v3/versions/intermediary/1.21%20pre%2F1%3F");

  EXPECT_EQ(quilt_unsupported_error("1.21.1", parse_answer(R"([{"maven":"org.quiltmc:hashed:1.21.1"}])")),
            std::nullopt);
  for (const char* answer : {"[]", "null", "{}", R"({"a":[1]})", "\"1.21.1\""}) {
    EXPECT_EQ(quilt_unsupported_error("1.21.1", parse_answer(answer)),
              "Quilt does not yet support Minecraft 1.21.1 (no mappings published). Use the Fabric loader instead, or "
              "pick an older Minecraft version.")
        << answer;
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
