#include "supervisor/http/body_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor::http {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(BodyText, InvalidSequencesBecomeOneReplacementEach) {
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
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(BodyText, WhiteSpaceRunsBecomeSingleSpaces) {
  EXPECT_EQ(collapse_white_space("  <html>\r\n\t<body>  Bad\xC2\xA0gateway\xE3\x80\x80</body>\n\n"),
            "<html> <body> Bad gateway </body>");
  EXPECT_EQ(collapse_white_space(" \n\t "), "");
}

TEST(BodyText, ExcerptsCountCharactersNotBytes) {
  EXPECT_EQ(first_characters("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_characters("abc", 300), "abc");
  EXPECT_EQ(first_characters(std::string(400, 'x'), 300).size(), 300u);
}

}  // namespace
}  // namespace vantrel::supervisor::http
