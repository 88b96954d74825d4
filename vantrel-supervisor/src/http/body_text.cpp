#include "supervisor/http/body_text.hpp"

#include <cstdint>

namespace vantrel::supervisor::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or of the longest prefix of one (at least 1)
// when it is not well formed; `valid` tells which.
std::size_t sequence_at(std::string_view s, std::size_t at, bool& valid) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(at);
  valid = true;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    std::size_t i = at + taken;
    if (i >= s.size()) break;
    std::uint8_t b = byte(i);
    bool ok = k == 0 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++taken;
  }
  valid = taken == need + 1;
  return taken;
}

// Decodes the scalar value of a well-formed sequence.
char32_t scalar_at(std::string_view s, std::size_t at, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (length == 1) return byte(at);
  char32_t value = byte(at) & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    bool valid = false;
    std::size_t length = sequence_at(bytes, at, valid);
    if (valid) {
      out.append(bytes.substr(at, length));
    } else {
      out.append(kReplacement);
    }
    at += length;
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t at = 0;
  while (at < text.size()) {
    bool valid = false;
    std::size_t length = sequence_at(text, at, valid);
    if (valid && is_white_space(scalar_at(text, at, length))) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    bool valid = false;
    at += sequence_at(text, at, valid);
  }
  return std::string(text.substr(0, at));
}

}  // namespace vantrel::supervisor::http
