#include "core/json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::json {
namespace {

Value parsed(const char* text) { return parse_value(text).value(); }

TEST(JsonValue, DescribesValuesForReadingErrors) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
      {R"("x")", "string \"x\""},
      {R"("a\"b\\c\nd")", "string \"a\\\"b\\\\c\\nd\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_value(parsed(c.text)), c.description) << c.text;
}

TEST(JsonValue, SameValueComparesKindAndContent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"1.5", "1.5", true},
      {R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})", true},
      {R"({"a":[1]})", R"({"a":[1.0]})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"([1,2])", R"([1])", false},
      {R"("1")", "1", false},
      {"null", "false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_value(parsed(c.a), parsed(c.b)), c.same) << c.a << " vs " << c.b;
  }
  // An integer built in code compares by value, whatever nlohmann's storage kind.
  EXPECT_TRUE(same_value(Value(5), parsed("5")));
  EXPECT_FALSE(same_value(Value(5), Value(5.0)));
}

TEST(JsonValue, ReadErrorTextCarriesThePositionWhenThereIsOne) {
  EXPECT_EQ((ReadError{"missing field `a`", std::nullopt}).text(), "missing field `a`");
  EXPECT_EQ((ReadError{"missing field `a`", Position{2, 7}}).text(), "missing field `a` at line 2 column 7");
}

}  // namespace
}  // namespace vantrel::core::json
