// The JSON value every subsystem passes around, and the small facts about it that
// error texts and comparisons need. Objects keep their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::core::json {

using Value = nlohmann::json;

// Line and column (both from 1) of the byte where a fault in JSON text was found.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// The one failure of reading JSON text or a typed record: the reader's message and,
// when the input was text, where in it the fault lies.
struct ReadError {
  std::string message;
  std::optional<Position> position;

  // "{message} at line {line} column {column}" when there is a position, else the message.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// How the exponent of scientific notation is signed: "1e20" and "1e-7", or "1e+20".
enum class ExponentSign : std::uint8_t { negative_only, always };

// Shortest text that reads back as the same double, always with a fraction or an
// exponent ("100.0", "1.5", "1e20", "-0.0"): plain decimals from 1e-5 up to below 1e16,
// scientific notation beyond. Not for NaN or infinities.
[[nodiscard]] std::string format_float(double value, ExponentSign sign = ExponentSign::negative_only);

// Description of a value inside reading errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_value(const Value& value);
[[nodiscard]] std::string describe_string(std::string_view text);

// The text as a double-quoted literal with quotes, backslashes and control characters
// escaped ("\"a\\n\"", "\u{1b}"), as reading and argument errors show it.
[[nodiscard]] std::string quoted_literal(std::string_view text);

// Equality of kind and content: 1 and 1.0 differ, objects compare key by key.
[[nodiscard]] bool same_value(const Value& a, const Value& b);

}  // namespace vantrel::core::json
