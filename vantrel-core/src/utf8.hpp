// Reading UTF-8 text one character (Unicode scalar value) at a time, and the Unicode
// White_Space property by which the configuration editors trim their lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::core::utf8 {

struct Decoded {
  char32_t scalar = 0;  // U+FFFD for an ill-formed byte
  std::size_t length = 0;
  bool well_formed = false;
};

// The character that starts at `offset` (< text.size()). An ill-formed or truncated
// sequence reads as one ill-formed character of length 1, so a scan always advances.
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t offset);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid(std::string_view text);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF
// become U+FFFD).
void append(std::string& out, char32_t scalar);

// The Unicode White_Space property (25 code points).
[[nodiscard]] bool is_white_space(char32_t c);

[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);
[[nodiscard]] std::string_view trim(std::string_view text);

// ASCII letters compared without regard to case, every other byte exactly.
[[nodiscard]] bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

}  // namespace vantrel::core::utf8
