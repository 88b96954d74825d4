#include "core/engine/setting_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::engine {
namespace {

using descriptor::GameDescriptor;
using descriptor::Setting;
using descriptor::SettingType;
using json::Value;

Setting make_setting(std::string key, SettingType type, std::string label = {}) {
  Setting s;
  s.key = std::move(key);
  s.type = type;
  s.label = std::move(label);
  return s;
}

// The coerced value as JSON text, or the failure.
std::string coerced(const Setting& setting, const Value& value) {
  auto result = coerce_setting_value(setting, value);
  return result ? result->dump() : "error: " + result.error();
}

TEST(CoerceSettingValue, WholeNumbers) {
  const Setting slots = make_setting("slots", SettingType::int_, "Player slots");
  auto refused = [](std::string_view given) {
    return "error: Player slots has to be a whole number; you gave \"" + std::string(given) + "\".";
  };
  struct Case {
    Value value;
    std::string result;
  };
  const Case cases[] = {
      {Value(nullptr), "null"},
      {Value(""), "null"},
      {Value(42), "42"},
      {Value(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Value(9223372036854775807ULL), "9223372036854775807"},
      {Value(" 42 "), "42"},
      {Value("\u00A042\u3000"), "42"},
      {Value("+7"), "7"},
      {Value("-0"), "0"},
      {Value("-9223372036854775808"), "-9223372036854775808"},
      {Value("9223372036854775808"), refused("9223372036854775808")},
      {Value("4.0"), refused("4.0")},
      {Value("1e3"), refused("1e3")},
      {Value("0x10"), refused("0x10")},
      {Value("+"), refused("+")},
      {Value(" 4 2 "), refused(" 4 2 ")},
      {Value("٤"), refused("٤")},  // digits are ASCII only
      {Value(2.0), refused("2.0")},
      {Value(9223372036854775808ULL), refused("9223372036854775808")},
      {Value(true), refused("true")},
      {Value::parse("[1]"), refused("[1]")},
  };
  for (const auto& c : cases) EXPECT_EQ(coerced(slots, c.value), c.result) << c.value.dump();
}

TEST(CoerceSettingValue, YesOrNo) {
  const Setting cheats = make_setting("cheats", SettingType::bool_);
  auto refused = [](std::string_view given) {
    return "error: cheats is a yes-or-no setting; you gave \"" + std::string(given) + "\".";
  };
  struct Case {
    Value value;
    std::string result;
  };
  const Case cases[] = {
      {Value(true), "true"},        {Value(false), "false"},    {Value("Yes"), "true"},
      {Value(" ON "), "true"},      {Value("1"), "true"},       {Value(1), "true"},
      {Value("TRUE"), "true"},      {Value("No"), "false"},     {Value("off"), "false"},
      {Value("0"), "false"},        {Value(0), "false"},        {Value(""), "null"},
      {Value("y"), refused("y")},   {Value(2), refused("2")},   {Value("maybe"), refused("maybe")},
      {Value(1.0), refused("1.0")}, {Value(-1), refused("-1")},
  };
  for (const auto& c : cases) EXPECT_EQ(coerced(cheats, c.value), c.result) << c.value.dump();
}

TEST(CoerceSettingValue, TextSettingsTakeAnyValueAsText) {
  const Setting motd = make_setting("motd", SettingType::string);
  EXPECT_EQ(coerced(motd, Value(5)), R"("5")");
  EXPECT_EQ(coerced(motd, Value(true)), R"("true")");
  EXPECT_EQ(coerced(motd, Value(" padded ")), R"(" padded ")");
  EXPECT_EQ(coerced(motd, Value::parse(R"(["a","b"])")), R"("[\"a\",\"b\"]")");
  EXPECT_EQ(coerced(motd, Value(nullptr)), "null");
}

GameDescriptor sample_descriptor() {
  GameDescriptor d;
  d.name = "Alpine Quest";

  Setting world = make_setting("world", SettingType::string, "World name");
  world.default_ = Value("{serverName}'s world");
  Setting slots = make_setting("slots", SettingType::int_, "Player slots");
  slots.default_ = Value(10);
  slots.min = 1;
  slots.max = 10;
  Setting difficulty = make_setting("difficulty", SettingType::string, "Difficulty");
  difficulty.default_ = Value("normal");
  for (const char* option : {"easy", "normal", "hard"}) difficulty.options.emplace_back(Value(option));
  Setting pvp = make_setting("pvp", SettingType::bool_);
  pvp.default_ = Value("yes");
  Setting seed = make_setting("seed", SettingType::string, "World seed");
  d.settings = {world, slots, difficulty, pvp, seed};
  return d;
}

std::string values_text(const SettingValues& values) {
  Value object = Value::object();
  for (const auto& [key, value] : values) object[key] = value.get();
  return object.dump();
}

std::string checked(const GameDescriptor& d, const SettingValues& player, std::string_view server_name) {
  auto result = check_setting_values(d, player, server_name);
  return result ? values_text(*result) : "error: " + result.error();
}

TEST(CheckSettingValues, FillsDefaultsAndConverts) {
  const GameDescriptor d = sample_descriptor();
  EXPECT_EQ(checked(d, {}, "Alpine"),
            R"({"difficulty":"normal","pvp":true,"seed":null,"slots":10,"world":"Alpine's world"})");

  SettingValues player;
  player["slots"] = Value(" 4 ");
  player["pvp"] = Value("off");
  player["world"] = Value("");  // an empty text clears the setting; the default is not used
  player["difficulty"] = Value(nullptr);
  player["seed"] = Value("12345");
  EXPECT_EQ(checked(d, player, "Alpine"), R"({"difficulty":null,"pvp":false,"seed":"12345","slots":4,"world":null})");
}

TEST(CheckSettingValues, EmptyServerNameEmptiesANameOnlyDefault) {
  GameDescriptor d;
  Setting world = make_setting("world", SettingType::string);
  world.default_ = Value("{serverName}");
  d.settings = {world};
  EXPECT_EQ(checked(d, {}, ""), R"({"world":null})");
  EXPECT_EQ(checked(d, {}, "a{serverName}b"), R"({"world":"a{serverName}b"})");
}

TEST(CheckSettingValues, NoSettingsNoValues) {
  GameDescriptor d;
  EXPECT_EQ(checked(d, {}, "Alpine"), "{}");
  SettingValues player;
  player["x"] = Value(1);
  EXPECT_EQ(checked(d, player, "Alpine"), "error: This game has no setting called \"x\".");
}

TEST(CheckSettingValues, LaterDuplicateKeyWins) {
  GameDescriptor d;
  Setting first = make_setting("mode", SettingType::string);
  first.default_ = Value("a");
  Setting second = make_setting("mode", SettingType::int_);
  second.default_ = Value(3);
  d.settings = {first, second};
  EXPECT_EQ(checked(d, {}, "Alpine"), R"({"mode":3})");
}

TEST(CheckSettingValues, FirstFailureGivesTheMessage) {
  const GameDescriptor d = sample_descriptor();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Value>> player;
    std::string server_name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"undeclared key, the first in key order",
       {{"zeta", Value(1)}, {"alpha", Value(1)}, {"slots", Value("bad")}},
       "Alpine",
       "Alpine Quest has no setting called \"alpha\"."},
      {"server name too long",
       {},
       std::string(257, 'n'),
       "the server's name has to be 256 characters or fewer. Choose something else and try again."},
      {"server name before values",
       {{"slots", Value("x")}},
       "-x",
       "the server's name cannot start with +, - or /. Choose something else and try again."},
      {"below the range", {{"slots", Value(0)}}, "Alpine", "Player slots has to be between 1 and 10; you asked for 0."},
      {"above the range",
       {{"slots", Value("11")}},
       "Alpine",
       "Player slots has to be between 1 and 10; you asked for 11."},
      {"not a number", {{"slots", Value("4.0")}}, "Alpine", "Player slots has to be a whole number; you gave \"4.0\"."},
      {"choices compare exactly",
       {{"difficulty", Value("Hard")}},
       "Alpine",
       "Difficulty has to be one of easy, normal, hard; you chose Hard."},
      {"text rule",
       {{"seed", Value("-x")}},
       "Alpine",
       "World seed cannot start with +, - or /. Choose something else and try again."},
      {"yes or no", {{"pvp", Value("maybe")}}, "Alpine", "pvp is a yes-or-no setting; you gave \"maybe\"."},
      {"a default with the name put in can grow past the limit",
       {},
       std::string(250, 'n'),
       "World name has to be 256 characters or fewer. Choose something else and try again."},
  };
  for (const auto& c : cases) {
    SettingValues player;
    for (const auto& [key, value] : c.player) player[key] = value;
    EXPECT_EQ(checked(d, player, c.server_name), "error: " + c.message) << c.name;
  }
}

TEST(CheckSettingValues, BoundsOnOneSide) {
  GameDescriptor d;
  Setting only_max = make_setting("cap", SettingType::int_, "Cap");
  only_max.max = 10;
  Setting only_min = make_setting("floor", SettingType::int_, "Floor");
  only_min.min = -5;
  d.settings = {only_max, only_min};

  auto with = [&](std::string key, Value value) {
    SettingValues player;
    player[key] = std::move(value);
    return checked(d, player, "Alpine");
  };
  EXPECT_EQ(with("cap", Value(11)), "error: Cap has to be 10 or less; you asked for 11.");
  EXPECT_EQ(with("cap", Value(-100)), R"({"cap":-100,"floor":null})");
  EXPECT_EQ(with("floor", Value(-6)), "error: Floor has to be -5 or more; you asked for -6.");
  EXPECT_EQ(with("floor", Value("-5")), R"({"cap":null,"floor":-5})");
}

TEST(CheckSettingValues, DefaultsAreJudgedLikePlayerValues) {
  GameDescriptor d;
  Setting slots = make_setting("slots", SettingType::int_, "Slots");
  slots.max = 64;
  slots.default_ = Value(70);
  d.settings = {slots};
  EXPECT_EQ(checked(d, {}, "Alpine"), "error: Slots has to be 64 or less; you asked for 70.");

  // Without the player's value, the same checks are open to validation.
  auto value = coerce_setting_value(slots, slots.default_.get());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(check_setting_value(slots, *value).error(), "Slots has to be 64 or less; you asked for 70.");
}

TEST(CheckSettingValues, ChoicesMatchKindAndContent) {
  Setting level = make_setting("level", SettingType::int_, "Level");
  level.options = {Value(1), Value(2), Value("3")};
  EXPECT_TRUE(check_setting_value(level, Value(2)).has_value());
  EXPECT_EQ(check_setting_value(level, Value(3)).error(), "Level has to be one of 1, 2, 3; you chose 3.");
  // A choice skips the text rule.
  Setting mode = make_setting("mode", SettingType::string);
  mode.options = {Value("-x")};
  EXPECT_TRUE(check_setting_value(mode, Value("-x")).has_value());
}

}  // namespace
}  // namespace vantrel::core::engine
