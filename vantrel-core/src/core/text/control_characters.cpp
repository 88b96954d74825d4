#include "core/text/control_characters.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kBell = 0x07;
// The lead byte of U+0080 to U+00BF in UTF-8, whose second byte is 0x80 to 0xBF.
constexpr unsigned char kC1Lead = 0xc2;

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

bool in_range(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The C1 control at `i` (U+0080 to U+009F in UTF-8), as its code, or 0.
unsigned char c1_control_at(std::string_view text, std::size_t i) {
  if (byte_at(text, i) != kC1Lead || i + 1 >= text.size()) return 0;
  const unsigned char second = byte_at(text, i + 1);
  return in_range(second, 0x80, 0x9f) ? second : 0;
}

// Past a CSI sequence whose parameters start at `i`.
std::size_t skip_control_sequence(std::string_view text, std::size_t i) {
  while (i < text.size() && in_range(byte_at(text, i), 0x30, 0x3f)) ++i;
  while (i < text.size() && in_range(byte_at(text, i), 0x20, 0x2f)) ++i;
  if (i < text.size() && in_range(byte_at(text, i), 0x40, 0x7e)) ++i;
  return i;
}

// Past a command string whose body starts at `i`, its terminator included.
std::size_t skip_command_string(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const unsigned char c = byte_at(text, i);
    if (c == kBell) return i + 1;
    if (c == kEscape && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    if (c1_control_at(text, i) == 0x9c) return i + 2;
    ++i;
  }
  return i;
}

bool opens_command_string(unsigned char after_escape) {
  return after_escape == ']' || after_escape == 'P' || after_escape == 'X' || after_escape == '^' ||
         after_escape == '_';
}

bool is_c1_string_opener(unsigned char c1) {
  return c1 == 0x9d || c1 == 0x90 || c1 == 0x98 || c1 == 0x9e || c1 == 0x9f;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = byte_at(text, i);
    if (c == kEscape) {
      if (i + 1 >= text.size()) break;
      const unsigned char next = byte_at(text, i + 1);
      if (next == '[') {
        i = skip_control_sequence(text, i + 2);
      } else if (opens_command_string(next)) {
        i = skip_command_string(text, i + 2);
      } else if (in_range(next, 0x20, 0x7e)) {
        // Intermediate bytes (a character set choice such as ESC "(" "B"), then the final one.
        std::size_t j = i + 1;
        while (j < text.size() && in_range(byte_at(text, j), 0x20, 0x2f)) ++j;
        i = j < text.size() ? j + 1 : j;
      } else if (next >= 0x80) {
        // An escape before a character outside ASCII takes the whole character with it.
        i += 1 + unicode::decode_at(text, i + 1).length;
      } else {
        ++i;
      }
      continue;
    }
    const unsigned char c1 = c1_control_at(text, i);
    if (c1 == 0x9b) {
      i = skip_control_sequence(text, i + 2);
      continue;
    }
    if (is_c1_string_opener(c1)) {
      i = skip_command_string(text, i + 2);
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte_at(text, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (const unsigned char c1 = c1_control_at(text, i); c1 != 0) {
      out += fmt::format("\\u{:04x}", c1);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vantrel::core
