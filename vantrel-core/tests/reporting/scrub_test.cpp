#include "core/reporting/scrub.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::reporting {
namespace {

TEST(ScrubChatLine, CutsWhatPlayersSayAndKeepsWhoSpoke) {
  const std::string name48(48, 'n');
  const std::string name49(49, 'n');
  struct Case {
    std::string_view name;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"player chat", "[12:00:01] [Server thread/INFO]: <Steve> my password is hunter2",
       "[12:00:01] [Server thread/INFO]: <Steve> [chat redacted]"},
      {"chat at the start of the line", "<Alex> hi", "<Alex> [chat redacted]"},
      {"name of 48 bytes", "<" + name48 + "> hi", "<" + name48 + "> [chat redacted]"},
      {"name of 49 bytes is no chat", "<" + name49 + "> hi", "<" + name49 + "> hi"},
      {"name with a space is no chat", "<Mr Steve> hi", "<Mr Steve> hi"},
      {"nothing after the name", "joined: <Steve>", "joined: <Steve>"},
      {"< after a letter is skipped", "a<Steve> hi 10.0.0.1", "a<Steve> hi [ip redacted]"},
      {"a later < wins", "x<y> <Steve> hello", "x<y> <Steve> [chat redacted]"},
      {"emote", "[INFO]: * Steve waves at Alex", "[INFO]: * [chat redacted]"},
      {"emote keeps no address step", "[10.0.0.1] 10.0.0.1: * Steve dances", "[10.0.0.1] 10.0.0.1: * [chat redacted]"},
      {"whisper", "[INFO]: Steve whispers to Alex: meet at 10.0.0.5",
       "[INFO]: Steve whispers to Alex: [chat redacted]"},
      {"whisper without a colon falls through", "Steve whispers to Alex 10.0.0.5",
       "Steve whispers to Alex [ip redacted]"},
      {"command with arguments", "[INFO]: Steve issued server command: /msg Alex secret plans",
       "[INFO]: Steve issued server command: /msg [chat redacted]"},
      {"command without arguments", "Steve issued server command: /spawn", "Steve issued server command: /spawn"},
      {"command arguments after an address", "10.1.1.1 issued server command: /tp 1 2 3",
       "[ip redacted] issued server command: /tp [chat redacted]"},
      {"no form, an address", "Steve[/192.168.1.20:51234] logged in", "Steve[/[ip redacted]] logged in"},
      {"no form, nothing to change", "Done (3.2s)! For help, type \"help\"", "Done (3.2s)! For help, type \"help\""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_chat_line(c.line), c.expected) << c.name;
}

}  // namespace
}  // namespace vantrel::core::reporting
