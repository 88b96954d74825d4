// Game save files made in tests, as far as the world importers read them: headers with
// their little-endian numbers and 7-bit length texts, followed by filler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::test {

// A text as the games write it: its byte length in 7-bit groups, low group first, each
// byte's top bit set when another follows; then the bytes.
[[nodiscard]] std::string length_prefixed(std::string_view text);

void append_u32(std::string& out, std::uint32_t value);
void append_u16(std::string& out, std::uint16_t value);

// A Terraria .wld file.
struct WldSpec {
  std::uint32_t version = 279;
  std::string magic = "relogic";
  std::uint8_t file_type = 2;
  std::uint16_t sections = 11;
  std::optional<std::int32_t> first_section;  // default: right after the section table
  std::string name = "Castle";
  std::string seed = "1234567890";  // written from version 179 on
  std::int32_t height = 1800;
  std::int32_t width = 6400;
  std::uint32_t mode = 1;  // from version 209 on; before, the expert flag byte
  std::uint64_t size = 0;  // the whole file's size, filler after the header; 0: the header alone
};
[[nodiscard]] std::string wld_file(const WldSpec& spec);

// A Valheim metadata file (.fwl, or "_main.N.fwl2"): the package length, the world
// version, the world and seed names, the seed, then the rest of the package.
struct FwlSpec {
  std::optional<std::uint32_t> package_length;  // default: the bytes after the length field
  std::int32_t version = 35;
  std::string name = "Camp";
  std::string seed_name = "Bonfire";
  std::int32_t seed = 12345;
  std::uint64_t size = 0;  // the whole file's size, filler after the package; 0: the package alone
};
[[nodiscard]] std::string fwl_file(const FwlSpec& spec);

// A marker ("_main.N.ok") or old data file (.db): a little-endian number, then filler.
[[nodiscard]] std::string valheim_marker(std::uint32_t number = 1, std::size_t size = 16);

}  // namespace vantrel::test
