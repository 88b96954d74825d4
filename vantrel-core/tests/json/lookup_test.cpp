#include "core/json/lookup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::json {
namespace {

TEST(JsonLookup, KeepsTheSignedAndUnsignedIntegerRangesApart) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> unsigned_value;
  };
  const Case cases[] = {
      {"0", 0, 0u},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = parse_value(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(as_int64(*value), c.signed_value) << c.text;
    EXPECT_EQ(as_uint64(*value), c.unsigned_value) << c.text;
  }
  // Values built in code hold non-negative integers as the signed kind.
  EXPECT_EQ(as_uint64(Value(std::int64_t{7})), 7u);
  EXPECT_EQ(as_int64(Value(std::uint64_t{7})), 7);
}

TEST(JsonLookup, TreatsAWrongKindAsMissing) {
  const Value doc = *parse_value(R"({"s":"text","o":{"k":1},"a":[1],"n":null})");
  EXPECT_EQ(*find_string(doc, "s"), "text");
  EXPECT_EQ(find_string(doc, "o"), nullptr);
  EXPECT_NE(find_object(doc, "o"), nullptr);
  EXPECT_EQ(find_object(doc, "a"), nullptr);
  EXPECT_NE(find_array(doc, "a"), nullptr);
  EXPECT_NE(find_member(doc, "n"), nullptr);
  EXPECT_EQ(find_member(doc, "missing"), nullptr);
  EXPECT_EQ(find_member(*parse_value("[1]"), "0"), nullptr);
  EXPECT_TRUE(is_string_equal(doc["s"], "text"));
  EXPECT_FALSE(is_string_equal(doc["s"], "Text"));
  EXPECT_FALSE(is_string_equal(doc["n"], "null"));
}

}  // namespace
}  // namespace vantrel::core::json
