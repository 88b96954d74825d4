#include "core/minecraft/property_value.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::string sanitize_property_value(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    const unicode::Decoded c = unicode::decode_at(value, at);
    const bool control = c.valid && (c.scalar < 0x20 || (c.scalar >= 0x7F && c.scalar <= 0x9F));
    if (!control) clean.append(value.substr(at, c.length));
    at += c.length;
  }
  std::size_t backslashes = 0;
  while (backslashes < clean.size() && clean[clean.size() - 1 - backslashes] == '\\') ++backslashes;
  // Only an odd run ends in a line continuation; "\\" is an escaped backslash.
  if (backslashes % 2 == 1) clean.pop_back();
  return clean;
}

std::string escape_property_value(std::string_view value) {
  const std::string clean = sanitize_property_value(value);
  std::string escaped;
  escaped.reserve(clean.size());
  for (std::size_t at = 0; at < clean.size();) {
    const unicode::Decoded c = unicode::decode_at(clean, at);
    if (!c.valid || c.scalar < 0x100) {
      escaped.append(clean, at, c.length);
    } else if (c.scalar <= 0xFFFF) {
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned>(c.scalar));
    } else {
      const char32_t v = c.scalar - 0x10000;
      escaped += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                             static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
    at += c.length;
  }
  return escaped;
}

}  // namespace vantrel::core::minecraft
