// Editing a game's INI configuration text in place: plain Key=Value entries in [Section]
// blocks and grouped entries Key=(Member=Value,...) whose members are addressed one at a
// time. Every line the edit does not touch comes back byte for byte, and the file keeps
// the line ending its first line has.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace vantrel::core::config {

// A setting's address, "[Section]Key" or "[Section]Key(Member)".
struct IniSettingPath {
  std::string section;
  std::string key;
  std::optional<std::string> member;

  friend bool operator==(const IniSettingPath&, const IniSettingPath&) = default;
};

enum class IniConfigErrorKind {
  Duplicate,  // the key (or the group member) is present more than once
  NotAGroup,  // a member is addressed in a value that is not a readable group
  BadValue,   // the value cannot be stored; `reason` says why
};

struct IniConfigError {
  IniConfigErrorKind kind = IniConfigErrorKind::BadValue;
  std::string path;    // the setting path as the caller gave it
  std::string reason;  // BadValue only

  friend bool operator==(const IniConfigError&, const IniConfigError&) = default;
};

inline constexpr std::string_view reason_not_scalar = "is not text, a number or true/false";
inline constexpr std::string_view reason_control_char =
    "contains a line break or control character, which this configuration file cannot store";
inline constexpr std::string_view reason_quote_or_backslash =
    "contains a quotation mark or backslash, which this game's configuration cannot store safely";

// The error as a fragment that callers embed in a sentence of their own: lower-case first
// letter, no full stop.
[[nodiscard]] std::string fmt_config_edit_error(const IniConfigError& error);

// None when the text is not a well-formed setting path.
[[nodiscard]] std::optional<IniSettingPath> parse_ini_key(std::string_view path);

// Whether `line` is the header of section `name` (ASCII letters compared without case).
[[nodiscard]] bool ini_section_matches(std::string_view name, std::string_view line);

// Whether any character is below U+0020 or in U+007F..U+009F.
[[nodiscard]] bool has_control_char(std::string_view text);

using IniSetting = std::pair<std::string, json::Value>;

// Applies `remove` (paths) and then `set` (path and value pairs), each in list order, and
// returns the whole new text. Paths that do not read are skipped. On failure nothing of
// the edit is returned, so the caller leaves the file as it is.
[[nodiscard]] std::expected<std::string, IniConfigError> apply_ini_settings(std::string_view text,
                                                                            std::span<const IniSetting> set,
                                                                            std::span<const std::string> remove);

}  // namespace vantrel::core::config
