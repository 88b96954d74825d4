#include "support/awkward_lines.hpp"

namespace vantrel::game::testing {

std::vector<AwkwardLine> awkward_console_lines() {
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls.push_back(static_cast<char>(b));
  controls.push_back('\x7f');
  std::string long_line(16384, 'x');
  long_line.append(" [truncated]");
  std::string long_escapes;
  for (int i = 0; i < 16384; ++i) long_escapes.push_back(i % 2 ? '\x01' : '"');
  return {
      {"empty", ""},
      {"plain", "[12:34:56] [Server thread/INFO]: Steve joined the game"},
      {"every control byte", controls},
      {"escape sequences", "\x1b[0;32mgreen\x1b[0m and \x1b]0;title\x07"},
      {"quotes and reverse solidi", R"(say "hi" to C:\Users\steve\ and \"escaped\" \\ \u0041 \n)"},
      {"a carriage return inside", "progress 50%\rprogress 100%"},
      {"made valid by the pump", "caf\xEF\xBF\xBD and \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond the basic plane",
       "\xF0\x9F\x98\x80 \xF0\x9F\x8E\xAE \xE4\xB8\x96\xE7\x95\x8C \xC2\xA7"
       "cred"},
      {"solidus and html", "</script><b>&amp;</b> a/b/c"},
      {"json lookalike", R"({"event":"server-started","serverId":"srv-1"})"},
      {"a cut line", long_line},
      {"a line of escapes", long_escapes},
  };
}

}  // namespace vantrel::game::testing
