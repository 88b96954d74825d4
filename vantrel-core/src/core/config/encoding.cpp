#include "core/config/encoding.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::config {
namespace {

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
constexpr std::string_view utf16le_mark = "\xFF\xFE";

std::optional<std::string> decode_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  std::string out;
  out.reserve(bytes.size() / 2 + bytes.size() / 8);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    unicode::append_utf8(out, u);
  }
  return out;
}

void append_unit(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::optional<ConfigText> read_config_text(std::string_view bytes) {
  if (bytes.starts_with(utf16le_mark)) {
    auto text = decode_utf16le(bytes.substr(utf16le_mark.size()));
    if (!text) return std::nullopt;
    return ConfigText{std::move(*text), ConfigEncoding::Utf16LeBom};
  }
  if (bytes.starts_with(utf8_mark)) {
    std::string_view rest = bytes.substr(utf8_mark.size());
    if (!unicode::is_valid_utf8(rest)) return std::nullopt;
    return ConfigText{std::string(rest), ConfigEncoding::Utf8Bom};
  }
  if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
  return ConfigText{std::string(bytes), ConfigEncoding::Utf8};
}

std::string encode_config_text(std::string_view text, ConfigEncoding encoding) {
  switch (encoding) {
    case ConfigEncoding::Utf8: return std::string(text);
    case ConfigEncoding::Utf8Bom: {
      std::string out(utf8_mark);
      out += text;
      return out;
    }
    case ConfigEncoding::Utf16LeBom: break;
  }
  std::string out(utf16le_mark);
  out.reserve(2 + text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::decode_at(text, i);
    i += d.length;
    char32_t c = d.scalar;
    if (c >= 0x10000) {
      c -= 0x10000;
      append_unit(out, 0xD800 + (c >> 10));
      append_unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      append_unit(out, c);
    }
  }
  return out;
}

}  // namespace vantrel::core::config
