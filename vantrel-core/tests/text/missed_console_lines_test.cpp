#include "core/text/missed_console_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::core {
namespace {

TEST(MissedConsoleLines, CountsWithThousandsSeparatorsAndOneLineAlone) {
  EXPECT_EQ(missed_console_lines_text(1), "[Vantrel] 1 console line was not shown here.");
  EXPECT_EQ(missed_console_lines_text(12'345), "[Vantrel] 12,345 console lines were not shown here.");
}

// A line too long to show is cut where asked, never inside a character, and says how much
// of it was left out; a line that fits is shown as it is.
TEST(MissedConsoleLines, ALongLineIsCutWholeCharactersFirstAndSaysWhatWasLeftOut) {
  struct Case {
    std::string line;
    std::size_t keep;
    std::string shown;
  };
  const std::string long_line = std::string(2'000, 'x');
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {long_line, 100, std::string(100, 'x') + " [Vantrel] 1,900 bytes of this line were not shown here."},
      // "é" is two bytes: the cut falls before it, not inside it.
      {"ab\xc3\xa9" + std::string(10, 'y'), 3, "ab [Vantrel] 12 bytes of this line were not shown here."},
      {"\xe2\x82\xac"
       "abc",
       2, " [Vantrel] 6 bytes of this line were not shown here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20));
    EXPECT_EQ(cut_console_line_text(c.line, c.keep), c.shown);
  }
}

}  // namespace
}  // namespace vantrel::core
