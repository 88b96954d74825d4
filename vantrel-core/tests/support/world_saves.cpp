#include "support/world_saves.hpp"

namespace vantrel::test {

std::string length_prefixed(std::string_view text) {
  std::string out;
  std::uint64_t length = text.size();
  do {
    auto byte = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    if (length != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length != 0);
  out.append(text);
  return out;
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

std::string wld_file(const WldSpec& spec) {
  std::string out;
  append_u32(out, spec.version);
  out += spec.magic;
  out.push_back(static_cast<char>(spec.file_type));
  out.append(12, '\x07');  // revision and favourite flags
  append_u16(out, spec.sections);
  const std::int32_t table_end = static_cast<std::int32_t>(30 + 4 * spec.sections);
  const std::int32_t first = spec.first_section.value_or(table_end);
  append_u32(out, static_cast<std::uint32_t>(first));
  for (std::uint16_t i = 1; i < spec.sections; ++i) append_u32(out, static_cast<std::uint32_t>(first + 1000 * i));
  if (first > 0 && out.size() < static_cast<std::size_t>(first)) out.resize(static_cast<std::size_t>(first), '\0');
  out += length_prefixed(spec.name);
  if (spec.version >= 179) {
    out += length_prefixed(spec.seed);
    out.append(8, '\x11');  // generator version
  }
  if (spec.version >= 181) out.append(16, '\x22');  // world guid
  out.append(20, '\x33');                           // world id and bounds
  append_u32(out, static_cast<std::uint32_t>(spec.height));
  append_u32(out, static_cast<std::uint32_t>(spec.width));
  if (spec.version >= 209) {
    append_u32(out, spec.mode);
  } else {
    out.push_back(static_cast<char>(spec.mode));
  }
  if (spec.size > out.size()) out.resize(spec.size, '\x5a');
  return out;
}

std::string fwl_file(const FwlSpec& spec) {
  std::string package;
  append_u32(package, static_cast<std::uint32_t>(spec.version));
  package += length_prefixed(spec.name);
  package += length_prefixed(spec.seed_name);
  append_u32(package, static_cast<std::uint32_t>(spec.seed));
  package.append(12, '\x44');  // the world's uid and generator version
  std::string out;
  append_u32(out, spec.package_length.value_or(static_cast<std::uint32_t>(package.size())));
  out += package;
  if (spec.size > out.size()) out.resize(spec.size, '\x5a');
  return out;
}

std::string valheim_marker(std::uint32_t number, std::size_t size) {
  std::string out;
  append_u32(out, number);
  if (size > out.size()) out.resize(size, '\x01');
  if (size < out.size()) out.resize(size);
  return out;
}

}  // namespace vantrel::test
