// A JSON value as the typed reader sees it: every member of an object in the order it
// is to be visited (text order, duplicates kept, when read from text; ascending byte
// order when taken from a Value), with where in the text each value stood.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace vantrel::core::json {

struct Node {
  struct Member;
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0.0;
  std::string string;  // the text of a string; for a member, see `members`
  std::vector<Node> items;
  std::vector<Member> members;

  // Where the value began and ended in its text (the opening and closing byte), and,
  // for an object member, where its key ended. Zero when the value came from a Value.
  Position begin;
  Position end;
  Position key_end;

  [[nodiscard]] bool is_integer() const { return kind == Kind::unsigned_integer || kind == Kind::negative_integer; }
};

// One member of an object: its key and its value.
struct Node::Member {
  std::string first;
  Node second;
};

// The value a node stands for; where an object repeats a key the last one stands.
[[nodiscard]] Value to_value(const Node& node);
[[nodiscard]] Value to_value(Node&& node);
// The node of a value: members in ascending byte order, no positions.
[[nodiscard]] Node to_node(const Value& value);
[[nodiscard]] Node to_node(Value&& value);

// Description of a node inside reading errors, as `describe_value` gives it.
[[nodiscard]] std::string describe_node(const Node& node);

}  // namespace vantrel::core::json
