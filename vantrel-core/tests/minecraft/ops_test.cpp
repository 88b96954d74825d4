#include "core/minecraft/ops.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::core::minecraft {
namespace {

TEST(ParseAccessListCommand, RecognisesOnlyWholeCommands) {
  struct Case {
    std::string command;
    std::optional<AccessListChange> change;
  };
  const std::vector<Case> cases = {
      {"/OP Steve", OpPlayer{"Steve"}},
      {"op  Steve ", OpPlayer{"Steve"}},
      {"op Ab_12", OpPlayer{"Ab_12"}},
      {"\u3000op Steve\u00a0", OpPlayer{"Steve"}},
      {"//op Steve", std::nullopt},
      {"/ op Steve", std::nullopt},
      {"op Steve extra", std::nullopt},
      {"op ThisNameIsTooLong1", std::nullopt},
      {"op SixteenCharsAB", OpPlayer{"SixteenCharsAB"}},
      {"op St\u00e8ve", std::nullopt},
      {"op", std::nullopt},
      {"opSteve", std::nullopt},
      {"deop", std::nullopt},
      {"DeOp Alex", DeopPlayer{"Alex"}},
      {"pardon steve", PardonPlayer{"steve"}},
      {"kick Steve", std::nullopt},
      {"ban Steve", BanPlayer{"Steve"}},
      {"ban Steve griefing the spawn", BanPlayer{"Steve"}},
      {"ban Steve!", std::nullopt},
      {"ban Steve! griefing", std::nullopt},
      {"ban Steve griefing\nand more", std::nullopt},
      {"ban Steve griefing\u2028more", std::nullopt},
      {"ban", std::nullopt},
      {"Whitelist ON", WhitelistOn{}},
      {"whitelist off", WhitelistOff{}},
      {"whitelist on now", std::nullopt},
      {"whitelist", std::nullopt},
      {"whitelist add", std::nullopt},
      {"whitelist add Steve", WhitelistAdd{"Steve"}},
      {"/whitelist ADD   steve", WhitelistAdd{"steve"}},
      {"whitelist add Steve Alex", std::nullopt},
      {"whitelist remove Alex", WhitelistRemove{"Alex"}},
      {"whitelist list", std::nullopt},
      {"whitelist reload", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_access_list_command(c.command), c.change) << c.command;
}

TEST(ParseAccessListCommand, NameHelpers) {
  EXPECT_EQ(player_name_chars("Steve_1!x"), "Steve_1");
  EXPECT_EQ(player_name_chars("\u00e8"), "");
  EXPECT_EQ(access_change_for_name("Alex", NamedAccessChange::whitelist_remove),
            std::optional<AccessListChange>(WhitelistRemove{"Alex"}));
  EXPECT_FALSE(access_change_for_name("", NamedAccessChange::op));
  EXPECT_FALSE(access_change_for_name("Al ex", NamedAccessChange::op));
}

}  // namespace
}  // namespace vantrel::core::minecraft
