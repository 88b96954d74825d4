#include "core/minecraft/ops.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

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

json::Value server_with(json::Value env) {
  return json::Value{{"config", {{"environment_variables", std::move(env)}}}};
}

TEST(ApplyAccessListChange, EditsTheOneStoredListAndSaysSo) {
  struct Case {
    const char* label;
    AccessListChange change;
    json::Value server;
    std::optional<json::Value> variables;  // the body's environment_variables; nothing: no request
    std::string message;
  };
  const std::vector<Case> cases = {
      {"op appended as typed", OpPlayer{"Steve"}, server_with({{"OPS", " alex, ,bob "}}),
       json::Value{{"OPS", "alex,bob,Steve"}},
       "[Vantrel] Operator change saved to server settings: ops=[alex, bob, Steve]"},
      {"op already there in another case", OpPlayer{"STEVE"}, server_with({{"OPS", "steve"}}), std::nullopt, ""},
      {"older array form", OpPlayer{"Steve"}, server_with({{"op_users", {"alex", 5, "bob"}}}),
       json::Value{{"OPS", "alex,bob,Steve"}},
       "[Vantrel] Operator change saved to server settings: ops=[alex, bob, Steve]"},
      {"text wins over the array", DeopPlayer{"bob"}, server_with({{"OPS", ""}, {"op_users", {"bob"}}}), std::nullopt,
       ""},
      {"deop removes every spelling", DeopPlayer{"Bob"}, server_with({{"OPS", "bob,alex,BOB"}}),
       json::Value{{"OPS", "alex"}}, "[Vantrel] Operator change saved to server settings: ops=[alex]"},
      {"last ban pardoned", PardonPlayer{"x"}, server_with({{"BANNED", "X"}}), json::Value{{"BANNED", ""}},
       "[Vantrel] Ban change saved to server settings: banned=[]"},
      {"ban with no record", BanPlayer{"Steve"}, json::Value("not a record"), json::Value{{"BANNED", "Steve"}},
       "[Vantrel] Ban change saved to server settings: banned=[Steve]"},
      {"whitelist second alternative", WhitelistAdd{"Steve"}, server_with({{"whitelistedUsers", {"alex"}}}),
       json::Value{{"WHITELIST", "alex,Steve"}},
       "[Vantrel] Whitelist change saved to server settings: whitelist=[alex, Steve]"},
      {"whitelist remove of someone absent", WhitelistRemove{"Steve"}, server_with({{"WHITELIST", "alex"}}),
       std::nullopt, ""},
      {"turn on", WhitelistOn{}, server_with({{"ENABLE_WHITELIST", "false"}}),
       json::Value{{"ENABLE_WHITELIST", "true"}}, "[Vantrel] Whitelist turned on in server settings"},
      {"turn on, older switch kept in step", WhitelistOn{}, server_with({{"whitelist", "no"}}),
       json::Value{{"ENABLE_WHITELIST", "true"}, {"whitelist", "true"}},
       "[Vantrel] Whitelist turned on in server settings"},
      {"already on by the older switch", WhitelistOn{}, server_with({{"whitelist", "true"}}), std::nullopt, ""},
      {"already off without settings", WhitelistOff{}, json::Value(), std::nullopt, ""},
      {"turn off", WhitelistOff{}, server_with({{"ENABLE_WHITELIST", "true"}}),
       json::Value{{"ENABLE_WHITELIST", "false"}}, "[Vantrel] Whitelist turned off in server settings"},
      {"pardon every spelling", PardonPlayer{"steve"}, server_with({{"BANNED", "Steve,Alex,STEVE"}}),
       json::Value{{"BANNED", "Alex"}}, "[Vantrel] Ban change saved to server settings: banned=[Alex]"},
      {"deop from the older array alone", DeopPlayer{"Alex"}, server_with({{"op_users", {"alex"}}}),
       json::Value{{"OPS", ""}}, "[Vantrel] Operator change saved to server settings: ops=[]"},
      {"the switch is exactly true", WhitelistOn{}, server_with({{"ENABLE_WHITELIST", "TRUE"}}),
       json::Value{{"ENABLE_WHITELIST", "true"}}, "[Vantrel] Whitelist turned on in server settings"},
      {"no config: add", WhitelistAdd{"Steve"}, json::Value{{"name", "x"}}, json::Value{{"WHITELIST", "Steve"}},
       "[Vantrel] Whitelist change saved to server settings: whitelist=[Steve]"},
      {"no config: remove", WhitelistRemove{"Steve"}, json::Value{{"name", "x"}}, std::nullopt, ""},
      {"no config: off", WhitelistOff{}, json::Value{{"name", "x"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto update = apply_access_list_change(c.change, c.server, "a");
    ASSERT_EQ(update.has_value(), c.variables.has_value());
    if (!update) continue;
    EXPECT_EQ(update->request.method, reporting::RequestMethod::patch);
    EXPECT_EQ(update->request.auth, reporting::RequestAuth::user);
    EXPECT_EQ(update->request.path, "/api/server/a/");
    EXPECT_EQ(update->request.body.get(), (json::Value{{"environment_variables", *c.variables}}));
    EXPECT_EQ(update->message, c.message);
  }
}

TEST(ApplyAccessListChange, TheServerIdCannotLeaveItsPath) {
  const auto update = apply_access_list_change(OpPlayer{"Steve"}, json::Value(), "a/../b");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->request.path, "/api/server/a%2F..%2Fb/");
}

}  // namespace
}  // namespace vantrel::core::minecraft
