#include "core/engine/setting_text.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

constexpr std::size_t kMaxCharacters = 256;

std::string_view first_broken_rule(std::string_view text) {
  if (unicode::count_scalars(text) > kMaxCharacters) return "has to be 256 characters or fewer";
  for (std::size_t at = 0; at < text.size();) {
    unicode::Decoded d = unicode::decode_at(text, at);
    if (d.valid && (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F))) {
      return "has to be a single line, with no special characters in it";
    }
    at += d.length;
  }
  if (text.find('"') != std::string_view::npos) return "cannot contain a double quote";
  // Shell expansion forms: a value that reaches a script must not run anything.
  if (text.find('`') != std::string_view::npos || text.find("${") != std::string_view::npos ||
      text.find("$(") != std::string_view::npos) {
    return "cannot contain ` or ${ or $(";
  }
  // A leading sign or slash would read as an option or an absolute path.
  std::string_view rest = unicode::trim_white_space(text);
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-' || rest[0] == '/')) return "cannot start with +, - or /";
  return {};
}

}  // namespace

std::expected<void, std::string> check_setting_text(std::string_view subject, std::string_view text) {
  std::string_view reason = first_broken_rule(text);
  if (reason.empty()) return {};
  return std::unexpected(fmt::format("{} {}. Choose something else and try again.", subject, reason));
}

}  // namespace vantrel::core::engine
