// The stored version file of an installed client: the parts of its one-line JSON text that
// records nested in a version are written as (downloads, rule lists, argument lists), and
// the reading of a version object from that text. Texts are escaped as the JSON facility
// writes them; kept JSON values are written with signed exponents ("1e+16").
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"
#include "core/minecraft/arguments.hpp"
#include "core/minecraft/library.hpp"
#include "core/minecraft/rule.hpp"
#include "core/minecraft/version_info.hpp"

namespace vantrel::core::minecraft {

// Nesting that reads in a stored version file, the version object counting as 1.
inline constexpr std::size_t kVersionFileMaxDepth = 127;

// An object being written, and whether a member has been written into it yet.
struct OpenJsonObject {
  std::string& out;
  bool has_member = false;
};

// {"path" when present,"sha1","size","url"}.
void write_download_json(const Download& download, std::string& out);
// [{"action","os" when present {"name","version","arch" each when present},"features" when
// present {name: true, false or null, by name}}, ...].
void write_rules_json(std::span<const Rule> rules, std::string& out);
// One member `key` holding the arguments (a text, or {"rules","value"}); the caller leaves an
// empty list out.
void write_arguments_json(OpenJsonObject& object, std::string_view key, std::span<const Argument> arguments);

// The way kept values (asset index, log settings, processor data, other keys) are written.
void write_kept_value_json(const json::Value& value, std::string& out);

// Reads the version object at the start of `text` (white space before it allowed; what
// follows it is not looked at): members in document order, a repeated model key refused,
// other keys kept with the later of a repeated one, every error with its line and column.
[[nodiscard]] std::expected<VersionInfo, json::ReadError> read_version_info(std::string_view text);

// The model field a key names by exact bytes, or the key, held as a view into the text
// (for keys without escapes) or as its own text (for keys whose escapes were decoded).
[[nodiscard]] std::variant<VersionInfoField, std::string_view> version_info_field_str(std::string_view key);
[[nodiscard]] std::variant<VersionInfoField, std::string> version_info_field(std::string key);

}  // namespace vantrel::core::minecraft
