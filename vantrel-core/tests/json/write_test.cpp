#include "core/json/write.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::json {
namespace {

TEST(JsonWrite, EscapesOnlyQuotesBackslashesAndControlBytes) {
  Value v = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é");
  EXPECT_EQ(write_compact(v), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\"");
}

// The size the writer's escaping takes is counted without writing, and a text is cut to a
// size of escaped bytes at the last byte that fits: every byte value, in runs that cross
// the sixteen- and eight-byte looks.
TEST(JsonWrite, EscapedSizeAndPrefixesCountWhatTheWriterWrites) {
  std::string text;
  for (int c = 0; c < 256; ++c) {
    text += std::string(static_cast<std::size_t>(c % 19), 'a');
    text.push_back(static_cast<char>(c));
  }
  const auto written = [](std::string_view part) {
    std::string out;
    append_escaped(out, part);
    return out.size();
  };
  for (std::size_t from = 0; from < text.size(); from += 37) {
    for (std::size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 300u}) {
      const std::string_view part = std::string_view(text).substr(from, length);
      ASSERT_EQ(escaped_size(part), written(part)) << from << " " << length;
    }
  }
  EXPECT_EQ(escaped_size(text), written(text));
  EXPECT_EQ(escaped_size(std::string(1000, '\x1b')), 6'000u);
  const std::string_view sample = std::string_view(text).substr(0, 700);
  for (std::size_t budget = 0; budget <= written(sample) + 1; ++budget) {
    const std::size_t kept = prefix_within_escaped_size(sample, budget);
    ASSERT_LE(written(sample.substr(0, kept)), budget) << budget;
    if (kept < sample.size()) {
      ASSERT_GT(written(sample.substr(0, kept + 1)), budget) << budget;
    }
  }
  EXPECT_EQ(prefix_within_escaped_size(std::string(1000, '\x1b'), 6'005), 1'000u);
  EXPECT_EQ(prefix_within_escaped_size(std::string(1000, '\x1b'), 5'999), 999u);
}

TEST(JsonWrite, FloatsAlwaysShowAFraction) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.0001, "0.0001"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text);
    EXPECT_EQ(write_compact(Value(c.value)), c.text);
    // The text reads back as the same number.
    EXPECT_EQ(parse_value(c.text)->get<double>(), c.value) << c.text;
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  auto v = parse_value(R"({"z": [], "a": {"k": [1, -2, true, null]}, "e": {}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), R"({"a":{"k":[1,-2,true,null]},"e":{},"z":[]})");
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      -2,\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"z\": []\n"
            "}");
}

TEST(JsonWrite, NodesKeepTheirMemberOrder) {
  auto n = parse_node(R"({"z": 1, "a": [2.0]})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(write_compact(*n), R"({"z":1,"a":[2.0]})");
  EXPECT_EQ(write_pretty(*n), "{\n  \"z\": 1,\n  \"a\": [\n    2.0\n  ]\n}");
}

TEST(JsonWrite, IntegersBuiltInCodeWriteAsIntegers) {
  Value v = {{"n", 5}, {"m", -7}, {"u", 18446744073709551615ull}};
  EXPECT_EQ(write_compact(v), R"({"m":-7,"n":5,"u":18446744073709551615})");
}

TEST(JsonWrite, SignedExponentOptionSignsEveryExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {-2.5e300, "-2.5e+300"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value, ExponentSign::always), c.text);
    std::string out = "[";
    append_compact(out, Value::array({c.value, 18446744073709551615ull}), WriteOptions{ExponentSign::always});
    EXPECT_EQ(out, fmt::format("[[{},18446744073709551615]", c.text));
    EXPECT_EQ(parse_value(c.text)->get<double>(), c.value) << c.text;
  }
  // The default stays unsigned.
  EXPECT_EQ(write_compact(Value(1e16)), "1e16");
}

}  // namespace
}  // namespace vantrel::core::json
