#include "core/minecraft/servers_dat.hpp"

#include <cstdint>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::size_t kMaxNbtStringBytes = 65535;

void append_modified_utf8_unit(std::string& out, std::uint32_t unit) {
  if (unit >= 0x0001 && unit <= 0x007F) {
    out.push_back(static_cast<char>(unit));
  } else if (unit <= 0x07FF) {
    out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
}

void append_tag_header(std::string& out, char type, std::string_view name) {
  out.push_back(type);
  write_nbt_string(out, name);
}

}  // namespace

void write_nbt_string(std::string& buffer, std::string_view text) {
  std::string encoded;
  std::string character;
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decode_at(text, i);
    i += d.length;
    const char32_t scalar = d.valid ? d.scalar : U'\uFFFD';
    character.clear();
    if (scalar > 0xFFFF) {
      const std::uint32_t v = scalar - 0x10000;
      append_modified_utf8_unit(character, (v >> 10) + 0xD800);
      append_modified_utf8_unit(character, (v & 0x3FF) + 0xDC00);
    } else {
      append_modified_utf8_unit(character, scalar);
    }
    if (encoded.size() + character.size() > kMaxNbtStringBytes) break;
    encoded += character;
  }
  buffer.push_back(static_cast<char>(encoded.size() >> 8));
  buffer.push_back(static_cast<char>(encoded.size() & 0xFF));
  buffer += encoded;
}

std::string build_servers_dat(std::string_view name, std::string_view address) {
  std::string out;
  out.reserve(54 + name.size() + address.size());
  append_tag_header(out, '\x0A', "");  // the root compound
  append_tag_header(out, '\x09', "servers");
  out.push_back('\x0A');  // the list holds compounds
  out.append("\x00\x00\x00\x01", 4);
  append_tag_header(out, '\x08', "name");
  write_nbt_string(out, name);
  append_tag_header(out, '\x08', "ip");
  write_nbt_string(out, address);
  append_tag_header(out, '\x01', "acceptTextures");
  out.push_back('\x01');
  out.push_back('\x00');  // end of the server
  out.push_back('\x00');  // end of the root
  return out;
}

}  // namespace vantrel::core::minecraft
