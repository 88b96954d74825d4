#include "game/minecraft/client/loader_builds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/client_vendors.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

using core::json::Value;

Value build(std::string id, std::optional<bool> stable, std::optional<std::string> url = "https://x.test/p.json") {
  Value object = {{"id", std::move(id)}};
  if (stable) object["stable"] = *stable;
  if (url) object["url"] = *url;
  return object;
}

Value manifest_for(std::string game_version, Value loaders) {
  return Value{
      {"gameVersions", {{{"id", std::move(game_version)}, {"stable", true}, {"loaders", std::move(loaders)}}}}};
}

class LoaderBuilds : public ::testing::Test {
 protected:
  test::ClientVendors client;
  test::TempDir base;

  ClientInstallOptions options(std::string loader, std::optional<std::string> version = std::nullopt) {
    return client.options(base.path(), "1.20.1", std::move(loader), std::move(version));
  }
};

TEST(JsonStringField, OnlyANonEmptyStringOfAnObject) {
  EXPECT_EQ(json_string_field(Value{{"id", "x"}}, "id"), "x");
  EXPECT_EQ(json_string_field(Value{{"id", ""}}, "id"), std::nullopt);
  EXPECT_EQ(json_string_field(Value{{"id", 5}}, "id"), std::nullopt);
  EXPECT_EQ(json_string_field(Value{{"other", "x"}}, "id"), std::nullopt);
  EXPECT_EQ(json_string_field(Value::array({"id"}), "id"), std::nullopt);
}

TEST_F(LoaderBuilds, AnEntryForEveryVersionServesAnyVersion) {
  for (std::string version : {"1.20.1", "1.8.9", "24w14a"}) {
    auto builds = loader_versions_for(client.options(base.path(), version, "fabric"), "fabric");
    ASSERT_TRUE(builds.has_value()) << builds.error();
    ASSERT_EQ(builds->size(), 2u);
    EXPECT_EQ(builds->at(1).at("id"), "0.15.11");
  }
}

TEST_F(LoaderBuilds, ChoosesTheRequestedOrTheFirstStableBuild) {
  struct Case {
    std::string label;
    Value loaders;
    std::optional<std::string> requested;
    std::string outcome;  // the chosen id, or the error
  };
  const std::vector<Case> cases{
      {"first stable is the third",
       {build("a", false), build("b", std::nullopt), build("c", true), build("d", true)},
       std::nullopt,
       "c"},
      {"no stable flags", {build("a", std::nullopt), build("b", std::nullopt)}, std::nullopt, "a"},
      {"requested", {build("0.16.0", true), build("0.15.11", false)}, "0.15.11", "0.15.11"},
      {"requested but unlisted",
       {build("0.16.0", true), build("0.15.11", true)},
       "0.15.99",
       "Loader version 0.15.99 not found for fabric + 1.20.1"},
      {"empty list", Value::array(), std::nullopt, "No loader versions available for fabric + 1.20.1"},
      {"chosen build without address",
       {build("a", true, std::nullopt), build("b", true)},
       std::nullopt,
       "A loader build with no address."},
      {"chosen build without id",
       {Value{{"stable", true}, {"url", "https://x.test/p.json"}}},
       std::nullopt,
       "A loader build with no id."},
  };
  for (const Case& c : cases) {
    client.publish_loader_manifest("fabric", manifest_for("1.20.1", c.loaders));
    auto chosen = resolve_loader_build(options("fabric", c.requested), "fabric");
    EXPECT_EQ(chosen ? chosen->id : chosen.error(), c.outcome) << c.label;
  }
}

TEST_F(LoaderBuilds, ALoaderWithoutTheVersionIsNotAvailable) {
  client.publish_loader_manifest("neo", manifest_for("1.20.4", {build("20.4.80", true)}));
  auto chosen = resolve_loader_build(options("neoforge"), "neo");
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), "neoforge is not available for Minecraft 1.20.1");
}

class ForgeBuilds : public LoaderBuilds {
 protected:
  std::expected<LoaderBuild, std::string> resolve(std::string& err,
                                                  std::optional<std::string> requested = std::nullopt) {
    std::expected<LoaderBuild, std::string> chosen = std::unexpected(std::string());
    err = test::capture_stderr([&] { chosen = resolve_forge_build(options("forge", std::move(requested))); });
    return chosen;
  }
};

TEST_F(ForgeBuilds, WithoutForgesListModrinthsMetadataDecides) {
  client.vendors.http().route("/net/minecraftforge/forge/maven-metadata.xml",
                              [](const test::FixtureRequest&) { return test::FixtureReply::text(500, "down"); });
  client.publish_loader_manifest("forge", manifest_for("1.20.1", {build("47.2.0", true, "https://x.test/f.json")}));
  std::string err;
  auto chosen = resolve(err);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->id, "47.2.0");
  EXPECT_EQ(std::get<ProfileSource>(chosen->source).url, "https://x.test/f.json");
  EXPECT_EQ(err, fmt::format("Forge's version list is unavailable (maven.minecraftforge.test:{} could not be reached. "
                             "Check your internet connection and try again.); using Modrinth's metadata.\n",
                             client.vendors.http().port()));
}

TEST_F(ForgeBuilds, ABuildListedUnderItsFullVersionKeepsThatId) {
  client.publish_forge_versions({"1.20.1-47.1.0", "1.20.1-47.2.0", "1.19.4-45.1.0"});
  client.publish_loader_manifest("forge", manifest_for("1.20.1", {build("1.20.1-47.1.0", true),
                                                                  build("1.20.1-47.2.0", true, "https://x.test/f")}));
  std::string err;
  auto chosen = resolve(err);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->id, "1.20.1-47.2.0");
  EXPECT_EQ(std::get<ProfileSource>(chosen->source).url, "https://x.test/f");
  EXPECT_EQ(err, "Forge 1.20.1-47.2.0 from Modrinth's metadata.\n");
}

TEST_F(ForgeBuilds, TheFirstMatchingEntryAloneDecides) {
  client.publish_forge_versions({"1.20.1-47.2.0"});
  // The first entry for the build has no address; the second, which has one, is not looked at.
  client.publish_loader_manifest("forge", manifest_for("1.20.1", {build("47.2.0", true, std::nullopt),
                                                                  build("1.20.1-47.2.0", true, "https://x.test/f")}));
  std::string err;
  auto chosen = resolve(err);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->id, "47.2.0");
  EXPECT_EQ(std::get<InstallerSource>(chosen->source).forgeVersion, "1.20.1-47.2.0");
  EXPECT_EQ(err, "Forge 1.20.1-47.2.0 is not in Modrinth's metadata; using Forge's installer.\n");
}

TEST_F(ForgeBuilds, ARequestedBuildAndAMissingModrinthManifest) {
  client.publish_forge_versions({"1.20.1-47.1.0", "1.20.1-47.2.0"});
  // No Forge manifest at Modrinth: the installer road, without a word about it.
  std::string err;
  auto chosen = resolve(err, "47.1.0");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->id, "47.1.0");
  EXPECT_EQ(std::get<InstallerSource>(chosen->source).forgeVersion, "1.20.1-47.1.0");
  EXPECT_EQ(err, "Forge 1.20.1-47.1.0 is not in Modrinth's metadata; using Forge's installer.\n");
}

TEST_F(ForgeBuilds, RefusesWhatForgesListCannotGive) {
  struct Case {
    std::vector<std::string> listed;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"1.19.4-45.1.0"}, "Forge has no build for Minecraft 1.20.1."},
      {{"1.20.1-../x"}, "Forge's version list names a build this launcher will not use: 1.20.1-../x"},
      {{"1.20.1-47/../../x"}, "Forge's version list names a build this launcher will not use: 1.20.1-47/../../x"},
  };
  for (const Case& c : cases) {
    client.publish_forge_versions(c.listed);
    std::string err;
    auto chosen = resolve(err);
    ASSERT_FALSE(chosen.has_value()) << c.error;
    EXPECT_EQ(chosen.error(), c.error);
    EXPECT_EQ(err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(base / ".vantrel-forge"));
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
