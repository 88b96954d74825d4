#include "supervisor/process_engine/console/delivery.hpp"

#include <gtest/gtest.h>

#include "rcon/peers.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "support/free_port.hpp"
#include "support/monitored_server.hpp"

namespace vantrel::supervisor {
namespace {

using test::fixture_engine;
using test::MonitoredServer;

TEST(ConsoleCommandCheck, TrimsSpacesAndRefusesWhatCannotBeOneLine) {
  struct Case {
    std::string command;
    std::expected<std::string, CommandRejection> result;
  };
  const std::string longest(1446, 'a');
  const std::vector<Case> cases = {
      {"  say hello  ", "say hello"},
      {"   ", std::unexpected(CommandRejection::empty)},
      {"", std::unexpected(CommandRejection::empty)},
      {"\tsay", std::unexpected(CommandRejection::forbidden)},  // only spaces are trimmed
      {"say\thello", std::unexpected(CommandRejection::forbidden)},
      {"say hello\n", std::unexpected(CommandRejection::forbidden)},
      {"say \r", std::unexpected(CommandRejection::forbidden)},
      {"say \x7F", std::unexpected(CommandRejection::forbidden)},
      {"say \xC2\x85", std::unexpected(CommandRejection::forbidden)},  // U+0085
      {"say \xE2\x80\x8B"
       "hi",
       std::unexpected(CommandRejection::forbidden)},  // U+200B
      {"say \xE2\x80\xAE"
       "hi",
       std::unexpected(CommandRejection::forbidden)},  // U+202E
      {"say \xEF\xBB\xBF"
       "hi",
       std::unexpected(CommandRejection::forbidden)},  // U+FEFF
      {"say \xD8\x9C"
       "hi",
       std::unexpected(CommandRejection::forbidden)},  // U+061C
      {"say \xE2\x81\xA9"
       "hi",
       std::unexpected(CommandRejection::forbidden)},              // U+2069
      {"say \xFF", std::unexpected(CommandRejection::forbidden)},  // not UTF-8
      {"say\xC2\xA0hi", "say\xC2\xA0hi"},                          // U+00A0 passes
      {longest, longest},
      {longest + "a", std::unexpected(CommandRejection::too_long)},
      {"  " + longest + "  ", longest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_console_command(c.command), c.result) << ::testing::PrintToString(c.command);
  }
  std::string two_byte;
  for (int i = 0; i < 723; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(check_console_command(two_byte).has_value()) << "723 two-byte characters are 1446 bytes";
  EXPECT_EQ(check_console_command(two_byte + "\xC3\xA9"), std::unexpected(CommandRejection::too_long));
}

TEST(ConsoleDelivery, StdinRouteWritesOneLinePerCommand) {
  auto engine = fixture_engine({"--ready-line", "up"});
  MonitoredServer server(engine);
  ASSERT_TRUE(server.wait_for_text("up"));
  ASSERT_TRUE(send_server_command(*engine, "echo first").has_value());
  ASSERT_TRUE(send_server_command(*engine, "echo second\n").has_value());
  ASSERT_TRUE(server.wait_for_text("Unknown command: ")) << "a newline is added even after one";
  ASSERT_TRUE(send_server_command(*engine, "stop").has_value());
  EXPECT_TRUE(server.result().has_value());
  std::vector<std::string> said;
  for (const auto& line : server.lines()) said.push_back(line.text);
  EXPECT_EQ(said, (std::vector<std::string>{"up", "first", "second", "Unknown command: ", "stopping"}));

  EXPECT_EQ(send_server_command(*engine, "echo late").error(), "The server is not accepting commands.");
}

TEST(ConsoleDelivery, StdinClosedByTheServerIsRefusedQuietly) {
  auto engine = fixture_engine({});
  engine->launch.program = "/bin/sh";
  engine->launch.args = {"-c", "exec 0<&-; echo closed; exec sleep 60"};
  MonitoredServer server(engine);
  ASSERT_TRUE(server.wait_for_text("closed"));
  // No SIGPIPE reaches this process, whatever it does with that signal.
  EXPECT_EQ(send_server_command(*engine, "echo anyone").error(), "The server is not accepting commands.");
}

TEST(ConsoleDelivery, RconRoutesReachARealServer) {
  struct Case {
    RconProtocol protocol;
    const char* flag;
    const char* port_flag;
  };
  for (const auto& c :
       {Case{RconProtocol::source, "--rcon", "--rcon-port"}, Case{RconProtocol::minecraft, "--rcon", "--rcon-port"},
        Case{RconProtocol::webrcon, "--webrcon", "--webrcon-port"}}) {
    const std::uint16_t port = test::free_loopback_port();
    auto engine = fixture_engine({c.flag, "opensesame", c.port_flag, std::to_string(port), "--ready-line", "up"});
    engine->settings.console_route = RconTarget{"127.0.0.1:" + std::to_string(port), "opensesame", c.protocol};
    MonitoredServer server(engine);
    ASSERT_TRUE(server.wait_for_text("up"));
    auto sent = send_server_command(*engine, "echo over the remote console");
    EXPECT_TRUE(sent.has_value()) << c.flag << ": " << (sent ? "" : sent.error());
    EXPECT_TRUE(server.wait_for_text("over the remote console")) << "the server ran it";
    // The wrong password is the client's failure, passed on unchanged.
    engine->settings.console_route = RconTarget{"127.0.0.1:" + std::to_string(port), "wrong", c.protocol};
    if (c.protocol == RconProtocol::minecraft)
      forget_rcon_connection(std::get<RconTarget>(engine->settings.console_route));
    auto refused = send_server_command(*engine, "echo never");
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(refused.error() == "this server refused the console password." ||
                  refused.error() == "this server is not answering its console right now.")
          << refused.error();
    }
    if (c.protocol == RconProtocol::minecraft) {
      forget_rcon_connection(RconTarget{"127.0.0.1:" + std::to_string(port), "opensesame", c.protocol});
    }
    engine->settings.console_route = ConsoleViaStdin{};
    ASSERT_TRUE(send_server_command(*engine, "stop").has_value());
    EXPECT_TRUE(server.result().has_value());
  }
}

TEST(ConsoleDelivery, RoutesThatCannotDeliver) {
  supervisor::testing::RefusingPort refusing;
  auto engine = fixture_engine({"--ready-line", "up"});
  MonitoredServer server(engine);
  ASSERT_TRUE(server.wait_for_text("up"));

  engine->settings.console_route = ConsoleViaNone{};
  EXPECT_EQ(send_server_command(*engine, "echo x").error(), "The server is not accepting commands.");
  engine->settings.console_route = RconTarget{refusing.address(), "pw", RconProtocol::source};
  EXPECT_EQ(send_server_command(*engine, "echo x").error(), "this server is not answering its console right now.");

  engine->settings.console_route = ConsoleViaStdin{};
  ASSERT_TRUE(send_server_command(*engine, "stop").has_value());
  EXPECT_TRUE(server.result().has_value());
  for (ConsoleRoute route : {ConsoleRoute{ConsoleViaStdin{}}, ConsoleRoute{ConsoleViaNone{}},
                             ConsoleRoute{RconTarget{refusing.address(), "pw", RconProtocol::webrcon}}}) {
    engine->settings.console_route = route;
    EXPECT_EQ(send_server_command(*engine, "echo x").error(), "The server is not accepting commands.")
        << "no server is running";
  }
}

}  // namespace
}  // namespace vantrel::supervisor
