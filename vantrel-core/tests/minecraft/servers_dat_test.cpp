#include "core/minecraft/servers_dat.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::core::minecraft {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string nbt(std::string_view text) {
  std::string out;
  write_nbt_string(out, text);
  return out;
}

TEST(ServersDat, OneServerFile) {
  EXPECT_EQ(hex(build_servers_dat("Home", "127.0.0.1:25565")),
            "0A 00 00 09 00 07 73 65 72 76 65 72 73 0A 00 00 00 01 08 00 04 6E 61 6D 65 00 04 48 6F 6D 65 08 00 02 "
            "69 70 00 0F 31 32 37 2E 30 2E 30 2E 31 3A 32 35 35 36 35 01 00 0E 61 63 63 65 70 74 54 65 78 74 75 72 "
            "65 73 01 00 00");
  const std::string empty = build_servers_dat("", "");
  EXPECT_EQ(empty.size(), 54u);
  EXPECT_EQ(hex(empty.substr(27, 9)), "08 00 02 69 70 00 00 01 00");
}

TEST(ServersDat, ModifiedUtf8Strings) {
  EXPECT_EQ(hex(nbt(std::string("a\0b", 3))), "00 04 61 C0 80 62");
  EXPECT_EQ(hex(nbt("\xC3\xA9")), "00 02 C3 A9");
  EXPECT_EQ(hex(nbt("\xF0\x9F\x98\x80")), "00 06 ED A0 BD ED B8 80");
  EXPECT_EQ(hex(nbt("\xE2\x82\xAC")), "00 03 E2 82 AC");
  EXPECT_EQ(hex(nbt("a\xFF")), "00 04 61 EF BF BD");
  EXPECT_EQ(hex(nbt("")), "00 00");
}

TEST(ServersDat, StringsAreCutAtTheLastWholeCharacterWithin65535Bytes) {
  const std::string letters = nbt(std::string(70000, 'x'));
  EXPECT_EQ(letters.size(), 2u + 65535u);
  EXPECT_EQ(hex(letters.substr(0, 3)), "FF FF 78");

  std::string euros;
  for (int i = 0; i < 21846; ++i) euros += "\xE2\x82\xAC";
  const std::string cut = nbt(euros);
  EXPECT_EQ(cut.size(), 2u + 21845u * 3u);
  EXPECT_EQ(cut.substr(2), euros.substr(0, 21845u * 3u));

  // A pair of surrogates is never split: 65532 letters leave room for three bytes only.
  const std::string pair = nbt(std::string(65532, 'x') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(hex(pair.substr(0, 2)), "FF FC");
}

}  // namespace
}  // namespace vantrel::core::minecraft
