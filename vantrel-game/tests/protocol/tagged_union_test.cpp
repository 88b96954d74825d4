#include "game/protocol/tagged_union.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

// A small union of our own, with no catch-all and the array form turned off, for the
// paths the protocol's own unions do not take.
namespace vantrel::game::protocol::shapes {

namespace json = core::json;

struct Circle {
  static constexpr std::string_view tag = "circle";
  std::uint32_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};

struct Empty {
  static constexpr std::string_view tag = "empty";
  static constexpr bool fieldless = true;
  friend bool operator==(const Empty&, const Empty&) = default;
};

constexpr json::Shape<Circle, 1> kCircle{"struct Circle",
                                         "struct Circle with 1 element",
                                         {json::field<&Circle::radius>("radius", json::Presence::required)}};

json::Status read_value(const json::Node& node, Circle& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kCircle, ctx);
}
void write_value(json::Node& out, const Circle& value) { json::write_record(out, value, kCircle); }

using Shape = std::variant<Circle, Empty>;

constexpr TaggedUnionForm kForm{"kind", "enum Shape", false};

std::string read_error(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return node.error().message;
  Shape out;
  json::ReadContext ctx{.refuse_duplicates = true};
  auto r = read_tagged_union(*node, out, ctx, kForm);
  return r ? std::string("read") : r.error().message;
}

TEST(TaggedUnion, WithoutACatchAllAnUnknownTagIsRefused) {
  EXPECT_EQ(read_error(R"({"kind":"square"})"), "unknown variant `square`, expected `circle` or `empty`");
  EXPECT_EQ(read_error(R"({"kind":"Circle","radius":1})"), "unknown variant `Circle`, expected `circle` or `empty`");
}

TEST(TaggedUnion, TheTagMustBeOneText) {
  EXPECT_EQ(read_error(R"({"radius":1})"), "missing field `kind`");
  EXPECT_EQ(read_error(R"({"kind":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error(R"({"kind":"empty","kind":"empty"})"), "duplicate field `kind`");
  EXPECT_EQ(read_error(R"(["circle",1])"), "invalid type: sequence, expected enum Shape");
  EXPECT_EQ(read_error(R"(null)"), "invalid type: null, expected enum Shape");
}

TEST(TaggedUnion, FieldlessAlternativesIgnoreEverythingElse) {
  EXPECT_EQ(read_error(R"({"radius":"x","kind":"empty","radius":[]})"), "read");
  EXPECT_EQ(read_error(R"({"kind":"circle","radius":"x"})"), "invalid type: string \"x\", expected u32");
}

TEST(TaggedUnion, WritesTheTagFirst) {
  json::Node node;
  write_tagged_union(node, Shape(Circle{7}), kForm.tag_key);
  EXPECT_EQ(json::write_compact(node), R"({"kind":"circle","radius":7})");
  write_tagged_union(node, Shape(Empty{}), kForm.tag_key);
  EXPECT_EQ(json::write_compact(node), R"({"kind":"empty"})");
}

}  // namespace vantrel::game::protocol::shapes
