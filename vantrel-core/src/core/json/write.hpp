// Writing JSON text. Only the double quote, the backslash and the bytes 0x00 to 0x1F are
// escaped inside strings (\b \t \n \f \r, otherwise \u00xx in lower case); every other
// byte is written unchanged. Floating-point numbers always show a fraction or exponent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/node.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::json {

// Compact: no white space at all. Objects in ascending byte order of their keys.
[[nodiscard]] std::string write_compact(const Value& value);
// Two-space indentation, one member or element per line, ": " after each key, empty
// arrays and objects as [] and {}.
[[nodiscard]] std::string write_pretty(const Value& value);

// The same for a node, whose members are written in the node's own order (typed records
// come out in their declared member order this way).
[[nodiscard]] std::string write_compact(const Node& node);
[[nodiscard]] std::string write_pretty(const Node& node);

struct WriteOptions {
  ExponentSign exponent_sign = ExponentSign::negative_only;
};

// The compact form of a value appended to `out`, with the options' number layout.
void append_compact(std::string& out, const Value& value, WriteOptions options = {});

// A string literal with the escaping above, quotes included.
void append_quoted(std::string& out, std::string_view text);
// The same without the quotes. Each byte is escaped on its own, so a text may be written
// in pieces cut anywhere, even inside a character.
void append_escaped(std::string& out, std::string_view text);
// How many bytes `append_escaped` writes for `text`: a control byte takes six (\u001b) or
// two, a quotation mark or a backslash two, every other byte one.
[[nodiscard]] std::size_t escaped_size(std::string_view text);
// The longest start of `text` whose escaped form takes at most `budget` bytes.
[[nodiscard]] std::size_t prefix_within_escaped_size(std::string_view text, std::size_t budget);

}  // namespace vantrel::core::json
