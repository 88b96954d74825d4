#include "core/reporting/truncate.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace vantrel::core::reporting {
namespace {

TEST(TruncateText, KeepsTheBeginningAndMarksTheCutWithinTheBudget) {
  const std::string ascii30(30, 'a');
  const std::string two_byte = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"fits exactly", std::string(20, 'a'), 20, std::string(20, 'a')},
      {"one byte over", std::string(21, 'a'), 20, std::string(9, 'a') + "[truncated]"},
      {"thirty ascii at twenty", ascii30, 20, std::string(9, 'a') + "[truncated]"},
      // The cut at 5 falls inside the third character and moves back to 4.
      {"two-byte characters at sixteen", two_byte, 16, "\xC3\xA9\xC3\xA9[truncated]"},
      // A three-byte character at the start: the cut moves all the way to 0.
      {"cut down to nothing", "\xE2\x82\xAC" + std::string(20, 'x'), 13, "[truncated]"},
      {"empty text", "", 16, ""},
      // Below the marker's length the text is only cut, never longer than the budget.
      {"budget below the marker", "\xC3\xA9\xC3\xA9xyz", 3, "\xC3\xA9"},
      {"budget zero", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string got = truncate_text(c.text, c.budget);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), c.budget) << c.name;
    EXPECT_TRUE(unicode::is_valid_utf8(got)) << c.name;
  }
}

TEST(TruncateLogTail, KeepsWholeLinesFromTheEndBehindTheMarker) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"fits exactly", "line one\nline two\n", 18, "line one\nline two\n"},
      // One byte over: the kept part starts after its first line feed.
      {"one byte over", "line one\nline two\n", 17, "[earlier lines dropped]\nline two\n"},
      {"starts at the next whole line", "aaaa\nbbbb\ncccc\n", 12, "[earlier lines dropped]\nbbbb\ncccc\n"},
      {"no line feed in the kept part", "aaaa\nbbbbbbbbbb", 6, "[earlier lines dropped]\nbbbbbb"},
      // The start falls inside "é" and moves forward to the next character.
      {"character boundary", "x\xC3\xA9yz", 3, "[earlier lines dropped]\nyz"},
      {"only line feed is the last byte", "aaaaaaa\n", 4, "[earlier lines dropped]\n"},
  };
  for (const auto& c : cases) {
    const std::string got = truncate_log_tail(c.text, c.budget);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_TRUE(unicode::is_valid_utf8(got)) << c.name;
  }
}

TEST(TruncateLogTail, NeverSplitsACharacterOfALongLog) {
  std::string log;
  for (int i = 0; i < 500; ++i)
    log +=
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC\xF0\x9F\x98\x80 ";
  for (std::size_t budget = 1; budget < 64; ++budget) {
    const std::string tail = truncate_log_tail(log, budget);
    ASSERT_TRUE(tail.starts_with(kEarlierLinesDroppedMarker));
    EXPECT_LE(tail.size(), budget + kEarlierLinesDroppedMarker.size());
    EXPECT_TRUE(unicode::is_valid_utf8(tail)) << budget;
    EXPECT_TRUE(unicode::is_valid_utf8(truncate_text(log, budget + 11))) << budget;
  }
}

}  // namespace
}  // namespace vantrel::core::reporting
