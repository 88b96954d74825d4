// Unicode facts about UTF-8 text that player-facing rules need: lengths in scalar
// values, White_Space, and full lower-casing of whole texts for comparing paths; and the
// ASCII casing and byte tests (letters, hexadecimal digits) that every reader shares.
// Bytes that are not valid UTF-8 count as one character each and are kept unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::core::unicode {

// One decoded character: the scalar value and how many bytes it took. An invalid byte
// decodes as U+FFFD taking one byte, with `valid` false.
struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character that starts at `offset`, which must be inside the text.
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t offset);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF
// become U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The bytes as valid UTF-8: each maximal ill-formed part (a stray byte, or the start of a
// sequence cut short) becomes one U+FFFD; everything well formed is kept.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// Number of characters (Unicode scalar values), not bytes.
[[nodiscard]] std::size_t count_scalars(std::string_view text);

// The first n characters of the text, or all of it when it is shorter; never cuts
// a character in two.
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t n);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t scalar);

// The text without White_Space characters at the start, at the end, or at either end.
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// ASCII letters compared without regard to case, every other byte exactly.
[[nodiscard]] bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// The text with A-Z turned to a-z (or a-z to A-Z); every other byte unchanged.
[[nodiscard]] std::string to_ascii_lower(std::string_view text);
[[nodiscard]] std::string to_ascii_upper(std::string_view text);

// One byte lowered the same way, for comparisons that walk a text byte by byte; defined
// here so that such a loop costs no call per byte.
[[nodiscard]] constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The ASCII tests of one byte that readers of names, numbers and digests share; every
// byte outside ASCII (a part of a UTF-8 sequence included) is neither a letter nor a digit.
// Defined here, as the lowering above, so that a loop over a text costs no call per byte.
[[nodiscard]] constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 0-9, a-f and A-F.
[[nodiscard]] constexpr bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit of either case, 0 to 15; -1 for any other byte.
[[nodiscard]] constexpr int ascii_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Full Unicode lower-casing in the root locale, as ICU's u_strToLower does it: one
// character may become two (U+0130), and a capital sigma at the end of a word becomes
// the final sigma.
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace vantrel::core::unicode
