// Editing a game's JSON configuration text by dotted paths ("a.b.c" is key c of the
// object under b under a). The whole document is written back pretty-printed with its
// keys in byte order.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace vantrel::core::config {

enum class JsonConfigErrorKind {
  NotAnObject,  // the text is not JSON, or its top value is not an object
  NotAGroup,    // a set runs through a value that is not an object; `path` names it
};

struct JsonConfigError {
  JsonConfigErrorKind kind = JsonConfigErrorKind::NotAnObject;
  std::string path;

  friend bool operator==(const JsonConfigError&, const JsonConfigError&) = default;
};

// The error as a fragment for the caller's own sentence (lower-case, no full stop).
[[nodiscard]] std::string fmt_config_edit_error(const JsonConfigError& error);

using JsonSetting = std::pair<std::string, json::Value>;

// Removes `removals` and then sets `sets`, each in list order, creating missing groups on
// the way, and returns the new file text. Empty or blank text counts as an empty object.
// Paths with an empty segment are skipped.
[[nodiscard]] std::expected<std::string, JsonConfigError> set_json_config_paths(std::string_view text,
                                                                                std::span<const JsonSetting> sets,
                                                                                std::span<const std::string> removals);

}  // namespace vantrel::core::config
