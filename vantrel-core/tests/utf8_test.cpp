#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vantrel::core::utf8 {
namespace {

TEST(Utf8, ValidatesShortestFormsOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"\xED\x9F\xBF", true},            // U+D7FF
      {"\xC0\x80", false},               // overlong NUL
      {"\xC1\xBF", false},               // overlong
      {"\xE0\x80\xAF", false},           // overlong
      {"\xF0\x8F\xBF\xBF", false},       // overlong
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},                   // truncated
      {"\xE2\x98", false},
      {"\x80", false},                   // lone continuation byte
      {"a\xFF" "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const char32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_space[] = {0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x00, 0x7F};
  for (char32_t c : space) {
    std::string s;
    append(s, c);
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim(s + "x" + s + "y" + s), "x" + s + "y");
  }
  for (char32_t c : not_space) {
    std::string s;
    append(s, c);
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim(s + "x" + s), s + "x" + s);
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim(" \xC2\xA0 "), "");
  // An ill-formed byte is not white space and is kept.
  EXPECT_EQ(trim(" \xC2 "), "\xC2");
}

// trim_end reads backwards; it must end where a forward reading of the characters does,
// also around ill-formed bytes.
TEST(Utf8, TrimEndAgreesWithAForwardReading) {
  auto forward = [](std::string_view text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
      Decoded d = decode_at(text, i);
      i += d.length;
      if (!d.well_formed || !is_white_space(d.scalar)) end = i;
    }
    return text.substr(0, end);
  };
  const std::vector<std::string> pieces = {" ", "\t", "a", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80",
                                           "\xC2", "\xE2", "\xE2\x80", "\x80", "\x85", "\xF0\x9F\x98\x80", "\xF0", "\xE1\x9A\x80"};
  std::mt19937 rng(85);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (unsigned n = rng() % 8; n > 0; --n) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(trim_end(text), forward(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8, ComparesAsciiLettersWithoutCase) {
  EXPECT_TRUE(equals_ascii_ignore_case("MaxPlayers", "maxplayers"));
  EXPECT_TRUE(equals_ascii_ignore_case("Stra\xC3\x9F" "E", "stra\xC3\x9F" "e"));
  EXPECT_FALSE(equals_ascii_ignore_case("\xC3\x89", "\xC3\xA9"));  // É and é
  EXPECT_FALSE(equals_ascii_ignore_case("a", "ab"));
  EXPECT_FALSE(equals_ascii_ignore_case("@", "`"));
}

}  // namespace
}  // namespace vantrel::core::utf8
