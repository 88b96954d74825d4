#include "game/minecraft/client/player_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

const std::string kNewKeys = "version:3465\nkey_key.forward:key.keyboard.w\nkey_key.attack:key.mouse.left\n";
const std::string kOldKeys = "version:1343\nkey_key.forward:17\nkey_key.attack:-100\n";

class PlayerOptions : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir instances;
  test::ScopedEnv home_variable{"HOME", home.path().string()};
  int count = 0;

  void source(const std::string& text) {
    fs::create_directories(home / ".minecraft");
    test::write_file(home / ".minecraft/options.txt", text);
  }

  // A fresh instance folder for each copy.
  fs::path fresh_instance() {
    const fs::path folder = instances / std::to_string(count++);
    fs::create_directories(folder);
    return folder;
  }
};

TEST_F(PlayerOptions, CopiesOnlyAFileWhoseKeyStyleTheVersionReads) {
  struct Case {
    std::string text;
    std::string version;
    bool copied;
  };
  const std::vector<Case> cases{
      {kNewKeys, "1.20.4", true},    {kNewKeys, "1.12.2", false}, {kOldKeys, "1.8.9", true},
      {kOldKeys, "1.13", false},     {kNewKeys, "1.13", true},    {kOldKeys, "1.13-pre1", false},
      {kNewKeys, "1.13-pre1", true}, {kNewKeys, "24w14a", true},  {kOldKeys, "24w14a", false},
      {kOldKeys, "0.30", true},      {kNewKeys, "2.0", true},     {kOldKeys, "2.0", false},
      {kOldKeys, "1", false},        {kNewKeys, "1", true},       {"", "1.12", true},
      {"", "1.20.1", false},
  };
  for (const Case& c : cases) {
    source(c.text);
    const fs::path instance = fresh_instance();
    EXPECT_EQ(copy_player_options(instance, c.version), c.copied) << c.version << " " << c.text;
    EXPECT_EQ(fs::exists(instance / "options.txt"), c.copied) << c.version;
  }
}

TEST_F(PlayerOptions, WritesLineFeedsWithoutTheResourcePackLines) {
  source(
      "version:3465\r\nresourcePacks:[\"vanilla\",\"file/Faithful.zip\"]\r\nkey_key.forward:key.keyboard.w\r\n"
      "incompatibleResourcePacks:[]\r\n\r\nlastResourcePacks:[\"file/Faithful.zip\"]\r\nlang:en_us\r\n");
  const fs::path instance = fresh_instance();
  ASSERT_TRUE(copy_player_options(instance, "1.20.1"));
  EXPECT_EQ(test::read_file(instance / "options.txt"),
            "version:3465\nkey_key.forward:key.keyboard.w\n\nlastResourcePacks:[\"file/Faithful.zip\"]\nlang:en_us");
  // The player's own file is only read.
  EXPECT_NE(test::read_file(home / ".minecraft/options.txt").find('\r'), std::string::npos);
}

TEST_F(PlayerOptions, AnInstanceWithItsOwnSettingsIsLeftAlone) {
  source(kNewKeys);
  const fs::path instance = fresh_instance();
  test::write_file(instance / "options.txt", "");
  EXPECT_FALSE(copy_player_options(instance, "1.20.1"));
  EXPECT_EQ(test::read_file(instance / "options.txt"), "");
  // Once copied, never again.
  const fs::path other = fresh_instance();
  ASSERT_TRUE(copy_player_options(other, "1.20.1"));
  source(kNewKeys + "lang:de_de\n");
  EXPECT_FALSE(copy_player_options(other, "1.20.1"));
  EXPECT_EQ(test::read_file(other / "options.txt").find("de_de"), std::string::npos);
}

TEST_F(PlayerOptions, NothingToCopyIsAQuietNo) {
  const fs::path instance = fresh_instance();
  EXPECT_FALSE(copy_player_options(instance, "1.20.1"));  // no source
  source(std::string("key.keyboard.w\xff\xfe"));
  EXPECT_FALSE(copy_player_options(instance, "1.20.1"));  // not UTF-8
  source(kNewKeys);
  {
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(copy_player_options(instance, "1.20.1"));
  }
  {
    test::ScopedEnv odd_home("HOME", std::string("/tmp/\xff"));
    EXPECT_FALSE(copy_player_options(instance, "1.20.1"));
  }
  EXPECT_FALSE(fs::exists(instance / "options.txt"));
  EXPECT_TRUE(copy_player_options(instance, "1.20.1"));
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
