// Reading JSON text: the three number kinds (unsigned, negative, floating; "-0" and
// integers outside both ranges are floating), a nesting limit chosen by the caller,
// and the reader's messages with the line and column of the first fault.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/json/node.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::json {

struct ParseOptions {
  // Deepest nesting that reads, the outermost array or object counting as 1; one more
  // level fails with "recursion limit exceeded".
  std::size_t max_depth = 127;
  // Text after the value other than JSON white space fails with "trailing characters".
  bool allow_trailing = false;
};

// Text to value; a key given twice keeps its last value.
[[nodiscard]] std::expected<Value, ReadError> parse_value(std::string_view text, ParseOptions options = {});

// Text to node, keeping members in text order (duplicates too) and positions, for
// typed reading straight from text.
[[nodiscard]] std::expected<Node, ReadError> parse_node(std::string_view text, ParseOptions options = {});

// Position of the byte at `offset` (the last byte of the text when `offset` is at or
// past its end), as the reader's messages count it.
[[nodiscard]] Position position_of(std::string_view text, std::size_t offset);

}  // namespace vantrel::core::json
