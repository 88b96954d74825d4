#include "game/minecraft/client/version_paths.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::minecraft_client {
namespace {

TEST(VersionPaths, JoinTheVersionsFolder) {
  EXPECT_EQ(client_jar_path("/b", "1.20.1"), "/b/versions/1.20.1/1.20.1.jar");
  EXPECT_EQ(version_json_path("/b", "1.20.1-0.15.11"), "/b/versions/1.20.1-0.15.11/1.20.1-0.15.11.json");
}

TEST(VersionPaths, TheVersionIdIsTheGameVersionOrTheGameVersionAndTheBuild) {
  EXPECT_EQ(client_version_id("1.20.1", "vanilla", std::nullopt), "1.20.1");
  EXPECT_EQ(client_version_id("1.20.1", "fabric", "0.15.11"), "1.20.1-0.15.11");
  EXPECT_EQ(client_version_id("1.20.1", "forge", "1.20.1-47.2.0"), "1.20.1-1.20.1-47.2.0");
}

TEST(VersionPaths, RefusesIdsThatAreNotOneFolderName) {
  struct Case {
    std::string game_version;
    std::optional<std::string> build;
    std::string refused;
  };
  const std::vector<Case> cases{
      {"..", std::nullopt, ".."},
      {".", std::nullopt, "."},
      {"a/b", std::nullopt, "a/b"},
      {"a\\b", std::nullopt, "a\\b"},
      {"c:d", std::nullopt, "c:d"},
      {std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
      {"", std::nullopt, ""},
      // The build comes from a downloaded manifest: it may not move the folder either.
      {"1.20.1", "x/../../y", "1.20.1-x/../../y"},
      {"1.20.1", "a:b", "1.20.1-a:b"},
      // The game version is refused before the build is looked at.
      {"../1.20.1", "0.15.11", "../1.20.1"},
  };
  for (const Case& c : cases) {
    auto id = client_version_id(c.game_version, "fabric", c.build);
    ASSERT_FALSE(id.has_value()) << c.refused;
    EXPECT_EQ(id.error(), "The version id " + c.refused + " cannot be used as a folder name.");
  }
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
