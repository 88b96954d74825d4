#include "core/config/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/unicode.hpp"
#include "support/oracle_run.hpp"

namespace vantrel::core::config {
namespace {

TEST(ConfigText, ReadsTheThreeEncodings) {
  struct Case {
    std::string bytes;
    std::optional<ConfigText> read;
  };
  const std::vector<Case> cases = {
      {"", ConfigText{"", ConfigEncoding::Utf8}},
      {"A=1\n", ConfigText{"A=1\n", ConfigEncoding::Utf8}},
      {"\xEF\xBB\xBF", ConfigText{"", ConfigEncoding::Utf8Bom}},
      {"\xEF\xBB\xBF[S]\r\n", ConfigText{"[S]\r\n", ConfigEncoding::Utf8Bom}},
      {std::string("\xFF\xFE\x41\x00", 4), ConfigText{"A", ConfigEncoding::Utf16LeBom}},
      {"\xFF\xFE", ConfigText{"", ConfigEncoding::Utf16LeBom}},
      {std::string("\xFF\xFE\xE9\x00\x03\x26\x3D\xD8\x00\xDE", 10),
       ConfigText{"\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80", ConfigEncoding::Utf16LeBom}},  // é ☃ 😀
      // Failures: odd length, unpaired surrogates, ill-formed UTF-8, a big-endian mark.
      {"\xFF\xFE\x41", std::nullopt},
      {std::string("\xFF\xFE\x3D\xD8", 4), std::nullopt},
      {std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), std::nullopt},
      {std::string("\xFF\xFE\x00\xDE", 4), std::nullopt},
      {"\xEF\xBB\xBF\xC0\x80", std::nullopt},
      {"A=\xFF\n", std::nullopt},
      {std::string("\xFE\xFF\x00\x41", 4), std::nullopt},
      {"\xEF\xBB", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_config_text(c.bytes);
    EXPECT_EQ(got, c.read) << testing::PrintToString(c.bytes);
    if (got) {
      EXPECT_EQ(encode_config_text(got->text, got->encoding), c.bytes) << testing::PrintToString(c.bytes);
    }
  }
}

std::string random_text(std::mt19937& rng, std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) {
    char32_t c = 0;
    switch (rng() % 6) {
      case 0: c = "\r\n=[]( \t"[rng() % 8]; break;
      case 1: c = 0x20 + rng() % 0x5F; break;
      case 2: c = 0x80 + rng() % 0x780; break;
      case 3: c = 0x800 + rng() % (0xD800 - 0x800); break;
      case 4: c = 0xE000 + rng() % 0x2000; break;
      default: c = 0x10000 + rng() % 0x100000; break;
    }
    unicode::append_utf8(out, c);
  }
  return out;
}

// Encoding what was read gives back the same bytes, and our UTF-16 is iconv's.
TEST(ConfigText, RoundTripsRandomTextAndAgreesWithIconv) {
  std::mt19937 rng(2110);
  for (int round = 0; round < 40; ++round) {
    std::string text = random_text(rng, rng() % 400);
    for (ConfigEncoding encoding : {ConfigEncoding::Utf8, ConfigEncoding::Utf8Bom, ConfigEncoding::Utf16LeBom}) {
      std::string bytes = encode_config_text(text, encoding);
      auto read = read_config_text(bytes);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->text, text);
      // Text without a mark that happens to begin like one reads as the marked encoding.
      if (encoding != ConfigEncoding::Utf8 || !text.starts_with("\xEF\xBB\xBF")) {
        EXPECT_EQ(read->encoding, encoding);
      }
      EXPECT_EQ(encode_config_text(read->text, read->encoding), bytes);
    }
    if (round % 8 == 0) {
      auto iconv = test::run_program({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, text);
      ASSERT_EQ(iconv.exit_code, 0) << iconv.err;
      EXPECT_EQ(encode_config_text(text, ConfigEncoding::Utf16LeBom), "\xFF\xFE" + iconv.out);
    }
  }
}

TEST(ConfigText, WritesIllFormedTextAsReplacementCharactersInUtf16) {
  EXPECT_EQ(encode_config_text("a\xFF", ConfigEncoding::Utf16LeBom), std::string("\xFF\xFE\x61\x00\xFD\xFF", 6));
}

}  // namespace
}  // namespace vantrel::core::config
