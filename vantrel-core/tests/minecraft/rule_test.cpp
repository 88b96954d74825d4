#include "core/minecraft/rule.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "support/typed_reads.hpp"

namespace vantrel::core::minecraft {
namespace {

using test::ReadCase;

TEST(RuleRead, TableOfRules) {
  const ReadCase cases[] = {
      {R"({"action":"allow"})", "(read)"},
      {R"({"action":"allow","os":null,"features":null,"other":[1]})", "(read)"},
      {"{}", "missing field `action`"},
      {R"({"os":{"name":"osx"}})", "missing field `action`"},
      {R"({"action":null})", "invalid type: null, expected a string"},
      {R"(["allow"])", "(read)"},
      {R"(["allow",null,{}])", "(read)"},
      {"[]", "invalid length 0, expected struct Rule with 3 elements",
       "invalid length 0, expected struct Rule with 3 elements at line 1 column 2"},
      {R"(["allow",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {"\"allow\"", "invalid type: string \"allow\", expected struct Rule"},
      {R"({"action":"allow","os":"linux"})", "invalid type: string \"linux\", expected struct OsRule"},
      {R"({"action":"allow","os":{"name":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"action":"allow","os":["linux","1","x86","extra"]})", "invalid length 4, expected fewer elements in array"},
      {R"({"action":"allow","os":{"arch":"x86","arch":"arm"}})", "(read)",
       "duplicate field `arch` at line 1 column 43"},
      {R"({"action":"allow","features":[]})", "invalid type: sequence, expected a map"},
      {R"({"action":"allow","features":{"a":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"allow","action":"deny"})", "(read)", "duplicate field `action` at line 1 column 26"},
  };
  for (const auto& c : cases) {
    test::expect_reads<Rule>(c, [](json::Value v) { return json::read_from_value<Rule>(std::move(v)); });
  }

  auto positional = json::read_from_text<Rule>(R"(["allow"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, (Rule{"allow", std::nullopt, std::nullopt}));
}

TEST(RuleRead, OsConditionsAndFeatureMaps) {
  EXPECT_FALSE(read_os_rule(*json::parse_value("null"))->has_value());
  EXPECT_EQ(read_os_rule(*json::parse_value("{}"))->value(), OsRule{});
  EXPECT_EQ(read_os_rule(*json::parse_value("[]"))->value(), OsRule{});
  EXPECT_EQ(read_os_rule(*json::parse_value(R"({"name":"osx","version":null,"x":1})"))->value(),
            (OsRule{"osx", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_os_rule(*json::parse_value("5")).error().text(), "invalid type: integer `5`, expected struct OsRule");

  EXPECT_FALSE(read_rule_features(*json::parse_value("null"))->has_value());
  auto empty = read_rule_features(*json::parse_value("{}"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto demo = read_rule_features(*json::parse_value(R"({"is_demo_user":null})"));
  ASSERT_TRUE(demo.has_value() && demo->has_value());
  EXPECT_EQ(**demo, (FeatureMap{{"is_demo_user", std::nullopt}}));
  EXPECT_EQ(read_rule_features(*json::parse_value("[]")).error().text(), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_rule_features(*json::parse_value(R"({"a":"yes"})")).error().text(),
            "invalid type: string \"yes\", expected a boolean");

  // A feature named twice keeps its later value, from text as well.
  auto twice = json::read_from_text<Rule>(R"({"action":"allow","features":{"b":true,"a":false,"b":null}})");
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_EQ(twice->features, (FeatureMap{{"a", false}, {"b", std::nullopt}}));
}

}  // namespace
}  // namespace vantrel::core::minecraft
