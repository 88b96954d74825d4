#include "core/unicode.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace vantrel::core::unicode {
namespace {

std::string utf8(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

// ICU's root-locale lower-casing of a whole text, back in UTF-8.
std::string icu_lower(const std::string& text) {
  std::vector<UChar> in(text.size() * 2 + 2);
  int32_t in_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<UChar> lowered(static_cast<std::size_t>(in_length) * 3 + 2);
  int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), in.data(), in_length, "", &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(), lowered_length, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

TEST(Unicode, LowerCasesEveryCodePointAsIcuDoes) {
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one = utf8(std::u32string(1, c));
    if (to_lower(one) != icu_lower(one) && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Unicode, LowerCasesWholeTextsAsIcuDoes) {
  EXPECT_EQ(to_lower("ΟΔΟΣ ΣΟΦΟΣ"), "οδος σοφος");
  EXPECT_EQ(to_lower("İ"), "i\u0307");

  const std::vector<std::u32string> cases = {
      U"ΟΔΟΣ",          U"ΟΔΟΣ ΤΟΥ",     U"Σ",           U"ΑΣ.",        U"Α\u0301Σ",  U"ΑΣ\u0301",
      U"ΑΣ\u0301Β",     U"ΑΣ'Β",         U"'Σ",          U"ΑΣΣ",        U"İstanbul",  U"MODS/Saves",
      U"ẞ straße",      U"ǅ ǈ ǋ",        U"Ω Å K",       U"\u10A0",     U"𐐀𐐁",       U"ΑΣ\u00AD",
  };
  for (const auto& text : cases) {
    std::string in = utf8(text);
    EXPECT_EQ(to_lower(in), icu_lower(in)) << in;
  }

  // Random texts over letters, marks and ignorables around capital sigmas.
  const std::u32string pool = U"AaΣσςΑα\u0301\u00AD'.: 1İẞǅ\u0345\u02B0";
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::u32string text;
    std::size_t length = rng() % 8;
    for (std::size_t i = 0; i < length; ++i) text.push_back(pool[rng() % pool.size()]);
    std::string in = utf8(text);
    ASSERT_EQ(to_lower(in), icu_lower(in)) << in;
  }
}

TEST(Unicode, KeepsInvalidBytesWhenLowerCasing) {
  EXPECT_EQ(to_lower("AB\xFF" "C\xC3"), "ab\xFF" "c\xC3");
  EXPECT_EQ(to_lower("\xCE\xA3\xFF"), "\xCF\x83\xFF");
}

TEST(Unicode, WhiteSpaceMatchesIcu) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Unicode, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  42 ", "42"},
      {"\u00A0\u3000x y\u2029\u0085", "x y"},
      {"\u200Bx", "\u200Bx"},  // zero width space is not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Unicode, CountsAndCutsWholeCharacters) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("é€𐐀"), 3u);
  EXPECT_EQ(count_scalars("\xFF\xE2\x82"), 3u);  // each invalid byte counts once

  EXPECT_EQ(take_chars("é€𐐀x", 2), "é€");
  EXPECT_EQ(take_chars("é€", 5), "é€");
  EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(Unicode, RefusesMalformedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t length;
  };
  const Case cases[] = {
      {"\xC3\xA9", true, 2},      {"\xC0\xAF", false, 1},          {"\xE0\x80\xAF", false, 1},
      {"\xED\xA0\x80", false, 1}, {"\xF4\x90\x80\x80", false, 1}, {"\xF0\x9F\x98\x80", true, 4},
      {"\x80", false, 1},         {"\xE2\x82", false, 1},
  };
  for (const auto& c : cases) {
    Decoded d = decode_at(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.length, c.length);
  }
}

}  // namespace
}  // namespace vantrel::core::unicode
