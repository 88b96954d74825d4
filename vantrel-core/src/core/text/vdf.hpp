// Reading Valve KeyValues text (VDF), the subset steamcmd's manifests use: quoted and
// unquoted texts, backslash escapes, nested sections and "//" line comments. Every value
// is text; keys keep their case and may repeat.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel::core::vdf {

struct VdfNode;
using VdfSection = std::vector<VdfNode>;

struct VdfNode {
  std::string key;
  std::variant<std::string, VdfSection> value;

  [[nodiscard]] bool is_section() const { return std::holds_alternative<VdfSection>(value); }

  friend bool operator==(const VdfNode&, const VdfNode&) = default;
};

// One token of the text: a quoted or unquoted text, or a brace.
struct VdfToken {
  enum class Kind { text, open, close };
  Kind kind = Kind::text;
  std::string text;
};

// Sections nest at most this deep below the top level.
inline constexpr std::size_t vdf_max_depth = 16;

// The document's top-level nodes in order, or a failure text (no position, no full stop).
[[nodiscard]] std::expected<VdfSection, std::string> parse_vdf(std::string_view text);

// Reads nodes from `tokens[position]` up to a closing brace (left unread, for the caller)
// or the end of the tokens; `depth` is 0 for the top level.
[[nodiscard]] std::expected<VdfSection, std::string> parse_vdf_section(std::span<const VdfToken> tokens,
                                                                       std::size_t& position, std::size_t depth);

// Whether `name` is one plain file-name part: not empty, not "." or "..", and without
// '/', '\', ':' or control characters.
[[nodiscard]] bool is_plain_file_name(std::string_view name);

}  // namespace vantrel::core::vdf
