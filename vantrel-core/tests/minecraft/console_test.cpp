#include "core/minecraft/console.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::minecraft {
namespace {

using std::nullopt;
using namespace std::string_view_literals;

// What the process monitor asks of every console line of a Minecraft server.
struct ServerLine {
  std::string_view style;
  std::string_view line;
  std::optional<std::string_view> joined;
  std::optional<std::string_view> left;
  std::optional<std::string_view> logged_in;
  std::optional<std::uint32_t> max_players;
  bool ready = false;
};

const std::vector<ServerLine> server_lines = {
    // Vanilla and Fabric print the same layout.
    {"vanilla", "[12:34:56] [Server thread/INFO]: Starting minecraft server version 1.20.4", nullopt, nullopt, nullopt,
     nullopt, false},
    {"vanilla", R"([12:34:56] [Server thread/INFO]: Done (4.512s)! For help, type "help")", nullopt, nullopt, nullopt,
     nullopt, true},
    {"vanilla", "[12:34:56] [Server thread/INFO]: Steve joined the game", "Steve", nullopt, nullopt, nullopt, false},
    {"vanilla", "[12:34:56] [Server thread/INFO]: Alex_2 left the game", nullopt, "Alex_2", nullopt, nullopt, false},
    {"vanilla",
     "[12:34:56] [Server thread/INFO]: Steve[/127.0.0.1:54321] logged in with entity id 42 at (0.5, 64.0, 0.5)",
     nullopt, nullopt, "Steve", nullopt, false},
    {"vanilla",
     "[12:34:56] [Server thread/INFO]: Steve[/[0:0:0:0:0:0:0:1]:54321] logged in with entity id 7 at (1.5, 70.0, "
     "-3.5)",
     nullopt, nullopt, "Steve", nullopt, false},
    {"vanilla", "[12:34:56] [Server thread/INFO]: Steve lost connection: Disconnected", nullopt, nullopt, nullopt,
     nullopt, false},
    // Chat that quotes a marker must not look like a join.
    {"vanilla", "[12:34:56] [Server thread/INFO]: <Steve> Alex joined the game yesterday", nullopt, nullopt, nullopt,
     nullopt, false},
    {"vanilla", "[12:34:56] [Server thread/INFO]: [Not Secure] <Steve> I left the game", nullopt, nullopt, nullopt,
     nullopt, false},
    {"vanilla", "[12:34:56] [Server thread/INFO]: There are 0 of a max of 20 players online: ", nullopt, nullopt,
     nullopt, nullopt, false},
    {"fabric", "[12:34:56] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.0", nullopt, nullopt, nullopt,
     nullopt, false},
    {"fabric", "[12:34:56] [Server thread/INFO]: Notch joined the game", "Notch", nullopt, nullopt, nullopt, false},
    // A logger name after the level stays in the message, so these give no player.
    {"fabric", "\x1b[32m[12:34:56] [Server thread/INFO] (Minecraft) Steve joined the game\x1b[0m", nullopt, nullopt,
     nullopt, nullopt, false},
    {"forge", R"([12:34:56] [Server thread/INFO] [minecraft/DedicatedServer]: Done (12.345s)! For help, type "help")",
     nullopt, nullopt, nullopt, nullopt, true},
    {"forge", "[12:34:56] [Server thread/INFO] [minecraft/MinecraftServer]: Steve joined the game", nullopt, nullopt,
     nullopt, nullopt, false},
    {"forge",
     "[01Jan2024 12:34:56.789] [Server thread/INFO] [net.minecraft.server.players.PlayerList/]: "
     "Steve[/127.0.0.1:5555] logged in with entity id 9 at (0.0, 64.0, 0.0)",
     nullopt, nullopt, nullopt, nullopt, false},
    {"paper", R"([12:34:56 INFO]: Done (6.789s)! For help, type "help")", nullopt, nullopt, nullopt, nullopt, true},
    {"paper", "[12:34:56 INFO]: Steve joined the game", "Steve", nullopt, nullopt, nullopt, false},
    {"paper", "[12:34:56 WARN]: Can't keep up! Is the server overloaded? Running 2500ms or 50 ticks behind", nullopt,
     nullopt, nullopt, nullopt, false},
    {"paper", "[12:34:56 INFO]: Mr. Steve[/127.0.0.1:1] logged in with entity id 3 at ([world]0.5, 64.0, 0.5)", nullopt,
     nullopt, "Mr. Steve", nullopt, false},
    {"paper", "[12:34:56 INFO]: Mr. Steve joined the game", nullopt, nullopt, nullopt, nullopt, false},
    {"paper", "[12:34:56 INFO]: max-players=20", nullopt, nullopt, nullopt, 20, false},
    // Paper on a colour terminal.
    {"paper ansi", "\x1b[0m[12:34:56 INFO]: \x1b[38;2;255;255;85mSteve joined the game\x1b[0m", "Steve", nullopt,
     nullopt, nullopt, false},
    {"paper ansi", "\x1b[0m[12:34:56 INFO]: \x1b[33;1mAlex left the game\x1b[m", nullopt, "Alex", nullopt, nullopt,
     false},
    {"paper ansi", "\x1b[0m[12:34:56 INFO]: Done (3.1s)! For help, type \"help\"\x1b[0m", nullopt, nullopt, nullopt,
     nullopt, true},
    {"paper ansi",
     "\x1b[0m[12:34:56 INFO]: \x1b[33mSteve[/127.0.0.1:1] \x1b[0mlogged in with entity id 5 at (0.5, 64.0, 0.5)",
     nullopt, nullopt, "Steve", nullopt, false},
    // A colour code inside the name: the name is not a part of the line, so nothing.
    {"paper ansi", "[12:34:56 INFO]: St\x1b[0meve joined the game", nullopt, nullopt, nullopt, nullopt, false},
    {"paper ansi",
     "[12:34:56 INFO]: St\xc2\xa7"
     "ceve[/127.0.0.1:1] logged in with entity id 1",
     nullopt, nullopt, nullopt, nullopt, false},
    {"paper ansi", "\x1b[33mMaxPlayers: \x1b[0m10", nullopt, nullopt, nullopt, 10, false},
    {"docker", "2024-05-01 12:00:00 [Server thread/INFO]: Steve joined the game", "Steve", nullopt, nullopt, nullopt,
     false},
    {"malformed", "[Server thread/INFO]: <Steve> joined the game", nullopt, nullopt, nullopt, nullopt, false},
    {"malformed", " joined the game", nullopt, nullopt, nullopt, nullopt, false},
    {"malformed", "[12:34:56] [Server thread/INFO]: Steve[/127.0.0.1:1]logged in with entity id 1", nullopt, nullopt,
     nullopt, nullopt, false},
    {"malformed", "[12:34:56] [Server thread/INFO]: Steve[/127.0.0.1:1] lost connection", nullopt, nullopt, nullopt,
     nullopt, false},
    {"malformed", "", nullopt, nullopt, nullopt, nullopt, false},
};

TEST(MinecraftConsole, ServerLinesOfEveryStyle) {
  for (const ServerLine& c : server_lines) {
    SCOPED_TRACE(std::string(c.style) + ": " + std::string(c.line));
    EXPECT_EQ(player_from_console_line(c.line, " joined the game"), c.joined);
    EXPECT_EQ(player_from_console_line(c.line, " left the game"), c.left);
    EXPECT_EQ(player_from_login_line(c.line, "logged in with entity id"), c.logged_in);
    EXPECT_EQ(max_players_from_line(c.line), c.max_players);
    EXPECT_EQ(is_ready_line(c.line), c.ready);
  }
}

TEST(MinecraftConsole, NamesArePartsOfTheGivenLine) {
  const std::string line = "\x1b[0m[12:34:56 INFO]: \x1b[33mSteve joined the game";
  const auto name = player_from_console_line(line, " joined the game");
  ASSERT_TRUE(name.has_value());
  EXPECT_GE(name->data(), line.data());
  EXPECT_LE(name->data() + name->size(), line.data() + line.size());
  const std::string login = "[12:34:56 INFO]: Steve[/127.0.0.1:1] logged out due to timeout";
  const auto logged_out = player_from_login_line(login, "logged out due to");
  ASSERT_EQ(logged_out, "Steve");
  EXPECT_EQ(logged_out->data(), login.data() + login.find("Steve"));
}

TEST(MinecraftConsole, StripsColourCodesOnly) {
  struct Case {
    std::string_view line;
    std::string_view stripped;
  };
  const Case cases[] = {
      {"\x1b[0;32mHello\x1b[0m", "Hello"},
      {"[0;32mHello[0m", "Hello"},
      {"\x1b[38;2;255;85;85mRed\x1b[m", "Red"},
      {"[main] thread", "[main] thread"},
      {"[mA", "[mA"},
      {"[m5", "[m5"},
      {"[m x", " x"},
      {"x[m", "x"},
      {"\x1b[mtext", "text"},  // the exception is for the bare form only
      {"\x1b[2K", "\x1b[2K"},
      {"\x1b[", "\x1b["},
      {"[", "["},
      {"[1;2", "[1;2"},
      {"\x1bx", "\x1bx"},
      {"[12:34:56 INFO]: ok", "[12:34:56 INFO]: ok"},
      {"\xc2\xa7"
       "aSteve",
       "Steve"},
      {"Steve\xc2\xa7", "Steve\xc2\xa7"},
      {"\xc2\xa7\xc3\xa9x", "x"},  // the character after the sign may be two bytes
      {"\xc2\xa7\xe2\x82\xac"
       "x",
       "x"},  // or three
      {"\xc2\xa7\xf0\x9f\x98\x80"
       "x",
       "x"},  // or four
      {"\xc2\xa7l\xc2\xa7"
       "6Gold\xc2\xa7r!",
       "Gold!"},
      {"no codes here", "no codes here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(strip_ansi_escapes(c.line), c.stripped);
  }
}

TEST(MinecraftConsole, MessageTextDropsTimeStampsAndLevels) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  const Case cases[] = {
      {"[12:34:56] [Server thread/INFO]: Steve joined the game", "Steve joined the game"},
      {"2024-05-01 12:00:00 [Server thread/WARN]: text", "text"},
      {"[12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: Steve joined the game",
       "[minecraft/DedicatedServer]: Steve joined the game"},
      {"[12:34:56 INFO]: Steve joined the game", "Steve joined the game"},
      {"[12:34:56] [Server thread/info]: lower-case level", "lower-case level"},
      {"  [2024-05-01T12:00:00Z] [main/ERROR]: boom", "boom"},
      {"[+01:00] plain", "plain"},
      {"[main] hello", "[main] hello"},
      {"[] x", "[] x"},
      {"[12:34:56]x", "[12:34:56]x"},
      {"[12:34:56", "[12:34:56"},
      // A bracket after the message that names a level moves the message past itself.
      {"[Thread-3] [DEBUG] worker ready", "worker ready"},
      {"12:34:56 INFO Steve", "Steve"},
      {"INFO: hello", "hello"},
      {"12:00 INFO", ""},
      {"123 hello", "123 hello"},
      {"2024-05-01 12:00:00 12:00:01 third", "12:00:01 third"},
      {"[12:34:56] [Server thread/INFO]: <Steve> INFO: hi", "<Steve> INFO: hi"},
      {"[12:34:56] [Server thread/INFO]: WARN <Steve>: x", "<Steve>: x"},
      {"2024-05-01 12:00:00.123 ERROR Main: failed to bind", "failed to bind"},
      {"12:00:00 - WARN thing", "thing"},
      // Any Unicode white space counts around the prefixes.
      {"\xe2\x80\x83[12:34:56 INFO]: \xc2\xa0Steve", "Steve"},
      {"\xe3\x80\x80"
       "2024-05-01\xe2\x80\x82rest",
       "rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(console_message_text(c.line), c.message);
  }
}

TEST(MinecraftConsole, PlayerLimitFromEitherKeyword) {
  struct Case {
    std::string_view line;
    std::optional<std::uint32_t> limit;
  };
  const Case cases[] = {
      {"max-players=20", 20},
      {"MaxPlayers: 10", 10},
      {"[12:34:56 INFO]: max-players = 4294967295", 4294967295u},
      {"max-players=4294967296", nullopt},
      {"max-players=99999999999999999999", nullopt},
      {"max-players=abc", nullopt},
      {"max-players=abc maxplayers=5", nullopt},  // the first keyword decides
      {"maxplayers=5 max-players=7", 7},
      {"MAX-PLAYERS:=: 08", 8},
      {"max-players=00000000000000000000012", 12},
      {"max-players= -5", nullopt},
      {"max-players\t5", nullopt},
      {"max-players=12abc", 12},
      {"max players=12", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(max_players_from_line(c.line), c.limit);
  }
}

TEST(MinecraftConsole, ReadyLineNeedsHelpRightAfterTheTime) {
  struct Case {
    std::string_view line;
    bool ready;
  };
  const Case cases[] = {
      {"[12:00:00] [Server thread/INFO]: Done (4.512s)! For help", true},
      {"[12:00:00] [Server thread/INFO]: Done (4.512s)!", false},
      {"[12:00:00] [Server thread/INFO]: Done (4.512s) loading worlds! For help", false},
      {"Done (4.5s) \xe2\x80\x83! For help, type \"help\"", true},
      {"Done (4.5s)!  For help", false},
      {"Done (4.5s", false},
      {"Done(4.5s)! For help", false},
      {"[12:00:00 INFO]: Server is now running", true},
      {"\x1b[32mDone (\x1b[0m1.0s)\x1b[1m! For help", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_ready_line(c.line), c.ready);
  }
}

TEST(MinecraftConsole, BytesThatAreNotUtf8DoNotBreakTheRules) {
  EXPECT_EQ(strip_ansi_escapes("\xc2\xa7\xff"
                               "a"),
            "a");
  EXPECT_EQ(strip_ansi_escapes("\xff\xfe"), "\xff\xfe");
  EXPECT_EQ(console_message_text("\xe2\x80 [12:34:56 INFO]: x"), "\xe2\x80 [12:34:56 INFO]: x");
  EXPECT_EQ(player_from_console_line("[12:34:56 INFO]: \xff joined the game", " joined the game"), nullopt);
}

}  // namespace
}  // namespace vantrel::core::minecraft
