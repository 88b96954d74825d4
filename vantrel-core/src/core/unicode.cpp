#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace vantrel::core::unicode {

namespace {

struct LowerMapping {
  char32_t from;
  char32_t first;
  char32_t second;  // 0 when the mapping is one character
};

struct Range {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t value, const Range& r) { return value < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

const LowerMapping* find_lower(char32_t c) {
  auto it = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), c,
                             [](const LowerMapping& m, char32_t value) { return m.from < value; });
  if (it == std::end(kLowerMappings) || it->from != c) return nullptr;
  return &*it;
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

bool is_cased(const Decoded& d) { return d.valid && in_ranges(kCased, d.scalar); }
bool is_case_ignorable(const Decoded& d) { return d.valid && in_ranges(kCaseIgnorable, d.scalar); }

// Final_Sigma: a cased letter before the sigma and none after it, case-ignorable
// characters skipped on both sides.
bool ends_word(const std::vector<Decoded>& chars, std::size_t at) {
  bool cased_before = false;
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(chars[i])) continue;
    cased_before = is_cased(chars[i]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 1; i < chars.size(); ++i) {
    if (is_case_ignorable(chars[i])) continue;
    return !is_cased(chars[i]);
  }
  return true;
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t offset) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (offset + length > text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(offset + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    scalar = (scalar << 6) | (next & 0x3F);
  }
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {scalar, length, true};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs are the common case in configuration files and console lines: eight
    // bytes at a time while none has its high bit set.
    while (i + 8 <= text.size()) {
      std::uint64_t eight;
      std::memcpy(&eight, text.data() + i, sizeof eight);
      if ((eight & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

namespace {
// Length of the well-formed sequence at `at`, or minus the length of its maximal
// ill-formed prefix (at least one byte).
int sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t position = at + static_cast<std::size_t>(i);
    if (position >= bytes.size()) return -i;
    const unsigned char next = byte(position);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return -i;
  }
  return length;
}
}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Runs of ASCII are copied as they are.
    std::size_t run = at;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    text.append(bytes.substr(at, run - at));
    at = run;
    if (at >= bytes.size()) break;
    const int length = sequence_length(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append("\xef\xbf\xbd");
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).length) ++count;
  return count;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) at += decode_at(text, at).length;
  return std::string(text.substr(0, at));
}

bool is_white_space(char32_t scalar) { return in_ranges(kWhiteSpace, scalar); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode_at(text, i);
    if (!d.valid || !is_white_space(d.scalar)) break;
    i += d.length;
  }
  return text.substr(i);
}

// Walks back from the end, so a long line costs only its trailing white space. No white
// space character begins with a continuation byte, so reading backwards finds the same
// characters at the end that a forward reading does.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Decoded d = decode_at(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_end(trim_start(text)); }

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only a capital sigma needs its neighbours; the text is decoded as a whole for it.
  std::vector<Decoded> chars;
  if (text.find("\xCE\xA3") != std::string_view::npos) {
    for (std::size_t at = 0; at < text.size(); at += chars.back().length) chars.push_back(decode_at(text, at));
  }

  std::size_t index = 0;
  for (std::size_t at = 0; at < text.size(); ++index) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      out.push_back(to_ascii_lower(text[at]));
      ++at;
      continue;
    }
    Decoded d = decode_at(text, at);
    if (!d.valid) {
      out.push_back(text[at]);
    } else if (d.scalar == kCapitalSigma) {
      append_utf8(out, ends_word(chars, index) ? kFinalSigma : kSmallSigma);
    } else if (const LowerMapping* m = find_lower(d.scalar)) {
      append_utf8(out, m->first);
      if (m->second != 0) append_utf8(out, m->second);
    } else {
      out.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

}  // namespace vantrel::core::unicode
