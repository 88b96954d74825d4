#include "core/text/control_characters.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(ControlText, TerminalEscapesAreTakenOutAndTheRestKept) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      {"plain [31m text", "plain [31m text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[2K\rline", "\rline"},
      {"a\x1b[?25lb\x1b[1;2Hc", "abc"},
      {"title\x1b]0;owned\x07 after", "title after"},
      {"link \x1b]8;;http://x\x1b\\here\x1b]8;;\x1b\\", "link here"},
      {"charset\x1b(Bdone", "charsetdone"},
      {"keypad\x1b=on", "keypadon"},
      {"a\x1b"
       "7b",
       "ab"},
      {"a\x1b\xc3\xa9z", "az"},  // an escape before a two-byte character
      {"\x1b[0;31mred\x1b[0m plain", "red plain"},
      {"open\x1b[12;", "open"},
      {"c1 \xc2\x9b"
       "31mcsi",
       "c1 csi"},
      {"c1 \xc2\x9d"
       "0;t\xc2\x9c"
       "osc",
       "c1 osc"},
      {"cut \x1b[31", "cut "},
      {"cut \x1b]0;never ends", "cut "},
      {"lone \x1b", "lone "},
      {"next line \xc2\x85 kept", "next line \xc2\x85 kept"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_escapes(c.text), c.stripped) << c.text;
}

TEST(ControlText, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"s1", "s1"},
      {"s1\n[2025-01-01T00:00:00.000Z] forged", "s1\\n[2025-01-01T00:00:00.000Z] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
      {"\x1b[2J", "\\u001b[2J"},
      {"del\x7f", "del\\u007f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"\xc2\xa0 and caf\xc3\xa9 stay", "\xc2\xa0 and caf\xc3\xa9 stay"},
      {"broken \xc2", "broken \xc2"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace vantrel::core
