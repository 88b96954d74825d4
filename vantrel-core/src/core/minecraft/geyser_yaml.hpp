// The line-level view of YAML that Geyser's settings are edited through: which key a line
// names, and how a JSON value is written as a YAML value. The file is never parsed as a
// whole, so comments, order and everything not being set survive an edit.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// The key a line names: the text before its first ":" after the leading spaces, trimmed
// and stripped of quotes around it. Nothing for blank lines, comments ("#"), list items
// ("-") and lines without ":".
[[nodiscard]] std::optional<std::string> yaml_key_line(std::string_view line);

// A scalar as JSON writes it (a text quoted with JSON escapes), a list in flow form
// ("[a, b]"); an object anywhere fails with "a map is not a value this sets".
[[nodiscard]] std::expected<std::string, std::string> yaml_value_text(const json::Value& value);

}  // namespace vantrel::core::minecraft
