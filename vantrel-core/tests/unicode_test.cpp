#include "core/unicode.hpp"

#include <cctype>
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
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_length, text.data(), static_cast<int32_t>(text.size()),
                &status);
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
      U"ΟΔΟΣ", U"ΟΔΟΣ ΤΟΥ", U"Σ",          U"ΑΣ.",      U"Α\u0301Σ", U"ΑΣ\u0301", U"ΑΣ\u0301Β", U"ΑΣ'Β", U"'Σ",
      U"ΑΣΣ",  U"İstanbul", U"MODS/Saves", U"ẞ straße", U"ǅ ǈ ǋ",    U"Ω Å K",    U"\u10A0",    U"𐐀𐐁",   U"ΑΣ\u00AD",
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
  EXPECT_EQ(to_lower("AB\xFF"
                     "C\xC3"),
            "ab\xFF"
            "c\xC3");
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
      {"\xC3\xA9", true, 2},      {"\xC0\xAF", false, 1},         {"\xE0\x80\xAF", false, 1},
      {"\xED\xA0\x80", false, 1}, {"\xF4\x90\x80\x80", false, 1}, {"\xF0\x9F\x98\x80", true, 4},
      {"\x80", false, 1},         {"\xE2\x82", false, 1},
  };
  for (const auto& c : cases) {
    Decoded d = decode_at(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.length, c.length);
  }
}

TEST(UnicodeUtf8, ValidatesShortestFormsOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},  // truncated
      {"\xE2\x98", false},
      {"\x80", false},  // lone continuation byte
      {"a\xFF"
       "b",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(UnicodeUtf8, TrimsUnicodeWhiteSpaceOnly) {
  const char32_t space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_space[] = {0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x00, 0x7F};
  for (char32_t c : space) {
    std::string s;
    append_utf8(s, c);
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_white_space(s + "x" + s + "y" + s), "x" + s + "y");
  }
  for (char32_t c : not_space) {
    std::string s;
    append_utf8(s, c);
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_white_space(s + "x" + s), s + "x" + s);
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim_white_space(" \xC2\xA0 "), "");
  // An ill-formed byte is not white space and is kept.
  EXPECT_EQ(trim_white_space(" \xC2 "), "\xC2");
}

// trim_end reads backwards; it must end where a forward reading of the characters does,
// also around ill-formed bytes.
TEST(UnicodeUtf8, TrimEndAgreesWithAForwardReading) {
  auto forward = [](std::string_view text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
      Decoded d = decode_at(text, i);
      i += d.length;
      if (!d.valid || !is_white_space(d.scalar)) end = i;
    }
    return text.substr(0, end);
  };
  const std::vector<std::string> pieces = {
      " ",    "\t",       "a",    "\xC2\x85", "\xC2\xA0",         "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2",
      "\xE2", "\xE2\x80", "\x80", "\x85",     "\xF0\x9F\x98\x80", "\xF0",         "\xE1\x9A\x80"};
  std::mt19937 rng(85);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (unsigned n = rng() % 8; n > 0; --n) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(trim_end(text), forward(text)) << testing::PrintToString(text);
  }
}

TEST(UnicodeUtf8, ComparesAsciiLettersWithoutCase) {
  EXPECT_TRUE(equals_ascii_ignore_case("MaxPlayers", "maxplayers"));
  EXPECT_TRUE(
      equals_ascii_ignore_case("Stra\xC3\x9F"
                               "E",
                               "stra\xC3\x9F"
                               "e"));
  EXPECT_FALSE(equals_ascii_ignore_case("\xC3\x89", "\xC3\xA9"));  // É and é
  EXPECT_FALSE(equals_ascii_ignore_case("a", "ab"));
  EXPECT_FALSE(equals_ascii_ignore_case("@", "`"));
}

// The C library's lower-casing in the "C" locale (every program's until it calls setlocale)
// is the reference: it turns A-Z into a-z and keeps every other byte, those above 0x7F too.
TEST(UnicodeUtf8, LowersAsciiLettersOnlyByteByByteAndWhole) {
  static_assert(to_ascii_lower('Q') == 'q' && to_ascii_lower('q') == 'q' && to_ascii_lower('[') == '[');
  std::string every_byte;
  std::string expected;
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const char lowered = static_cast<char>(std::tolower(value));
    EXPECT_EQ(to_ascii_lower(c), lowered) << value;
    every_byte.push_back(c);
    expected.push_back(lowered);
  }
  EXPECT_EQ(to_ascii_lower(every_byte), expected);
  EXPECT_EQ(to_ascii_lower("Stra\xC3\x9F"
                           "E \xC3\x89@Z["),
            "stra\xC3\x9F"
            "e \xC3\x89@z[");
}

// Against the C library's tests in the "C" locale, which are exactly ASCII's.
TEST(UnicodeUtf8, TellsAsciiLettersAndHexDigitsAndTheirValuesOfEveryByte) {
  static_assert(is_ascii_letter('q') && !is_ascii_letter('@') && is_ascii_hex_digit('F') && !is_ascii_hex_digit('g'));
  static_assert(ascii_hex_value('0') == 0 && ascii_hex_value('a') == 10 && ascii_hex_value('F') == 15);
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    EXPECT_EQ(is_ascii_letter(c), std::isalpha(value) != 0) << value;
    EXPECT_EQ(is_ascii_hex_digit(c), std::isxdigit(value) != 0) << value;
    int expected = -1;
    if (std::isdigit(value)) expected = value - '0';
    if (std::isxdigit(value) && std::isalpha(value)) expected = std::tolower(value) - 'a' + 10;
    EXPECT_EQ(ascii_hex_value(c), expected) << value;
  }
}

TEST(UnicodeUtf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC3", kFffd},  // truncated at the end
      {"\xE2\x82"
       "x",
       kFffd + "x"},                                        // one maximal subpart
      {"\xF0\x9F\x98", kFffd},                              // three bytes of a four-byte sequence
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate: each byte alone
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", kFffd + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace vantrel::core::unicode
