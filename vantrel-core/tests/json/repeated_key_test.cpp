#include "core/json/repeated_key.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace vantrel::core::json {
namespace {

// A large object whose members are all different but the last, which repeats `repeat`.
std::string many_members(std::size_t count, const std::string& repeat) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("\"k{}\":{},", i, i);
  return text + "\"" + repeat + "\":0}";
}

TEST(JsonRepeatedKey, FindsTheFirstKeyAnObjectGivesTwiceAtAnyDepth) {
  struct Case {
    std::string text;
    std::optional<std::string> repeated;  // the key, when one repeats
    std::uint64_t column = 0;             // where the repeating member's key ends
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"status","cmd":"shutdown"})", "cmd", 21},
      {R"({"a":1,"b":2,"a":3})", "a", 16},
      {R"({"a":{"x":1,"x":2},"a":3})", "x", 15},
      {R"({"a":[1,{"y":null,"z":[],"y":{}}]})", "y", 28},
      {R"([{"p":1},{"q":1,"q":1}])", "q", 19},
      {R"({"a":1,"\u0061":2})", "a", 15},
      {R"({"":1,"":2})", "", 8},
      {many_members(40, "k7"), "k7", 0},
      // Same keys in different objects, or as values, repeat nothing.
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", std::nullopt},
      {R"({"a":"a","b":"a"})", std::nullopt},
      {R"({"A":1,"a":2,"a ":3})", std::nullopt},
      {many_members(40, "k40"), std::nullopt},
      {R"([1,"x",null,{}])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto node = parse_node(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().text();
    const Node::Member* found = repeated_member(*node);
    if (!c.repeated) {
      EXPECT_EQ(found, nullptr) << found->first;
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->first, *c.repeated);
    if (c.column != 0) {
      EXPECT_EQ(found->second.key_end, (Position{1, c.column}));
    }
  }
}

TEST(JsonRepeatedKey, TheMessageNamesTheKeyCutToSixtyFourCharacters) {
  EXPECT_EQ(repeated_key_message("request", "cmd"), "The request names the field \"cmd\" more than once.");
  const std::string long_key = std::string(63, 'k') + "é" + "tail";
  EXPECT_EQ(repeated_key_message("message", long_key),
            "The message names the field \"" + std::string(63, 'k') + "é…\" more than once.");
}

}  // namespace
}  // namespace vantrel::core::json
