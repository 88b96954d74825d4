#include "core/json/parse.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::json {
namespace {

std::string nested(char open, char close, std::size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParse, NumbersKeepTheirThreeKinds) {
  struct Case {
    const char* text;
    Value::value_t kind;
  };
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-0", Value::value_t::number_float},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775809", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e2", Value::value_t::number_float},
      {"5E-1", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  EXPECT_TRUE(std::signbit(parse_value("-0")->get<double>()));
  EXPECT_EQ(parse_value("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

TEST(JsonParse, FaultsGiveTheReadersMessageAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
    auto n = parse_node(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error(), v.error()) << c.text;
  }
}

TEST(JsonParse, NestingLimitCountsTheOutermostLevelAsOne) {
  EXPECT_TRUE(parse_value(nested('[', ']', 127)).has_value());
  auto too_deep = parse_value(nested('[', ']', 128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_value(objects).error().message, "recursion limit exceeded");

  EXPECT_TRUE(parse_value(nested('[', ']', 128), {.max_depth = 128}).has_value());
  EXPECT_FALSE(parse_value(nested('[', ']', 129), {.max_depth = 128}).has_value());
  // Far deeper input is refused without exhausting the stack.
  EXPECT_EQ(parse_value(nested('[', ']', 200000)).error().message, "recursion limit exceeded");
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValueButNodesKeepEveryMember) {
  auto v = parse_value(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), R"({"a":2,"b":3})");

  auto n = parse_node(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].first, "b");
  EXPECT_EQ(n->members[1].first, "a");
  EXPECT_EQ(n->members[2].second.unsigned_integer, 3u);
  EXPECT_EQ(n->members[2].second.end, (Position{1, 23}));
  EXPECT_EQ(n->members[2].second.key_end, (Position{1, 20}));
}

TEST(JsonParse, NodeAndValueAgreeOnNestedInput) {
  const char* text = R"({"b": {"x": [1, {"y": null}], "w": {}}, "a": [[], {"k": "v"}], "c": -0.5})";
  auto v = parse_value(text);
  auto n = parse_node(text);
  ASSERT_TRUE(v && n);
  EXPECT_TRUE(same_value(to_value(*n), *v));
  EXPECT_EQ(write_compact(*n), R"({"b":{"x":[1,{"y":null}],"w":{}},"a":[[],{"k":"v"}],"c":-0.5})");
  EXPECT_EQ(n->members[0].second.begin, (Position{1, 7}));
  EXPECT_EQ(n->members[0].second.end, (Position{1, 38}));
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse_value(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀"])");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2].get<std::string>(), (*v)[1].get<std::string>());
}

TEST(JsonParse, TrailingTextMayBeAllowed) {
  EXPECT_TRUE(parse_value("{} tail", {.allow_trailing = true}).has_value());
  EXPECT_TRUE(parse_value("{}\r\n\t ").has_value());
}

}  // namespace
}  // namespace vantrel::core::json
