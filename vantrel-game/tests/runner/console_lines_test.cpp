#include "game/runner/console_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/awkward_lines.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using protocol::event::ServerLog;
using testing::EventCollector;

std::vector<ServerLog> server_logs(const EventCollector& collector) {
  std::vector<ServerLog> logs;
  for (const Event& event : collector.events()) {
    if (const auto* log = std::get_if<ServerLog>(&event)) logs.push_back(*log);
  }
  return logs;
}

GameConsoleContext game_context(const EventCollector& collector, std::vector<std::string> secrets) {
  return GameConsoleContext{
      .recent_lines = std::make_shared<RecentLines>(),
      .secrets = std::move(secrets),
      .extension = nullptr,
      .sink = collector.sink(),
      .server_id = "srv-1",
  };
}

TEST(ConsoleLines, SecretsNeverReachServerLogOrTheTail) {
  EventCollector collector;
  // The request's secret values and an extension's secret output.
  auto context = game_context(collector, {"Adm!nP4ss", "rc0n-secret", "eyJ0b2tlbiI6dHJ1ZX0"});
  const std::vector<std::string> lines = {
      "Adm!nP4ss",
      "[Server] admin password set to Adm!nP4ss",
      "RCON listening, password=rc0n-secret.",
      "rc0n-secretrc0n-secret trailing",
      "auth: Bearer eyJ0b2tlbiI6dHJ1ZX0; expires in 3600",
      "no secret here",
  };
  for (const auto& line : lines) watch_extension_line(context, line, "stdout");
  watch_extension_line(context, "stop plan: sending rc0n-secret", "host");

  auto logs = server_logs(collector);
  ASSERT_EQ(logs.size(), 7u);
  EXPECT_EQ(logs[0].line, "[redacted]");
  EXPECT_EQ(logs[1].line, "[Server] admin password set to [redacted]");
  EXPECT_EQ(logs[2].line, "RCON listening, password=[redacted].");
  EXPECT_EQ(logs[3].line, "[redacted][redacted] trailing");
  EXPECT_EQ(logs[4].line, "auth: Bearer [redacted]; expires in 3600");
  EXPECT_EQ(logs[5].line, "no secret here");
  EXPECT_EQ(logs[6], (ServerLog{.server_id = "srv-1", .line = "stop plan: sending [redacted]", .stream = "host"}));
  auto tail = recent_tail(*context.recent_lines);
  ASSERT_EQ(tail.size(), 7u);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(tail[i], logs[i].line);
    for (const auto& secret : context.secrets) EXPECT_EQ(tail[i].find(secret), std::string::npos);
  }
}

TEST(ConsoleLines, TheTailKeepsTheLastHundredLines) {
  EventCollector collector;
  auto context = game_context(collector, {});
  for (int i = 1; i <= 101; ++i) watch_extension_line(context, "line " + std::to_string(i), "stderr");
  auto tail = recent_tail(*context.recent_lines);
  ASSERT_EQ(tail.size(), 100u);
  EXPECT_EQ(tail.front(), "line 2");
  EXPECT_EQ(tail.back(), "line 101");
  EXPECT_EQ(server_logs(collector).size(), 101u) << "every line is sent";
}

TEST(ConsoleLines, TheExtensionSeesRedactedLinesAndMayHideThem) {
  EventCollector collector;
  auto context = game_context(collector, {"s3cret"});
  std::vector<std::string> watched;
  context.extension = std::make_shared<ExtensionLineWatch>(ExtensionLineWatch{
      .hides = [](std::string_view line) { return line.starts_with("[auth]"); },
      .watch = [&](const std::string& line,
                   std::string_view stream) { watched.push_back(std::string(stream) + ": " + line); },
  });
  watch_extension_line(context, "[auth] device code s3cret", "stdout");
  watch_extension_line(context, "joined with s3cret", "stderr");

  EXPECT_EQ(watched, std::vector<std::string>{"stderr: joined with [redacted]"});
  auto logs = server_logs(collector);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].line, "joined with [redacted]");
  EXPECT_EQ(recent_tail(*context.recent_lines), std::vector<std::string>{"joined with [redacted]"})
      << "a hidden line is not in the tail either";
}

// Lines handed over together give the same events and the same tail as one call per
// line, with or without secrets in them, with an extension hiding some, and for the
// Minecraft console with host lines between them.
TEST(ConsoleLines, ABatchGivesWhatOneCallPerLineGives) {
  std::vector<std::string> texts;
  for (const auto& line : testing::awkward_console_lines()) texts.push_back(line.text);
  for (int i = 0; i < 120; ++i) texts.push_back("line " + std::to_string(i) + (i % 7 == 0 ? " s3cret" : ""));
  texts.push_back("[auth] s3cret");
  std::vector<supervisor::ConsoleLine> batch;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    batch.push_back({texts[i], i % 5 == 0 ? "host" : (i % 2 ? "stdout" : "stderr")});
  }
  for (bool extension : {false, true}) {
    EventCollector one_by_one, together;
    auto single = game_context(one_by_one, {"s3cret", "line 1"});
    auto batched = game_context(together, {"s3cret", "line 1"});
    std::vector<std::string> watched_single, watched_batched;
    if (extension) {
      auto watch = [](std::vector<std::string>& into) {
        return std::make_shared<ExtensionLineWatch>(ExtensionLineWatch{
            .hides = [](std::string_view line) { return line.starts_with("[auth]"); },
            .watch = [&into](const std::string& line, std::string_view) { into.push_back(line); },
        });
      };
      single.extension = watch(watched_single);
      batched.extension = watch(watched_batched);
    }
    for (const auto& line : batch) watch_extension_line(single, line.text, line.stream);
    watch_extension_lines(batched, batch);
    EXPECT_EQ(together.events(), one_by_one.events()) << extension;
    EXPECT_EQ(recent_tail(*batched.recent_lines), recent_tail(*single.recent_lines)) << extension;
    EXPECT_EQ(watched_batched, watched_single);
  }

  EventCollector one_by_one, together;
  auto minecraft = [](const EventCollector& collector) {
    return MinecraftConsoleContext{
        .secrets = {"s3cret"},
        .server_id = "mc-1",
        .recent_lines = std::make_shared<RecentLines>(),
        .ready_marker = "Steve joined",
        .ready = std::make_shared<std::atomic<bool>>(false),
        .sink = collector.sink(),
    };
  };
  auto single = minecraft(one_by_one);
  auto batched = minecraft(together);
  ::testing::internal::CaptureStderr();
  for (const auto& line : batch) forward_console_line(single, line.text, line.stream);
  forward_console_lines(batched, batch);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(together.events(), one_by_one.events());
  EXPECT_EQ(recent_tail(*batched.recent_lines), recent_tail(*single.recent_lines));
  EXPECT_TRUE(batched.ready->load());
}

TEST(ConsoleLines, MinecraftLinesMarkReadinessAndKeepHostLinesOffTheConsole) {
  EventCollector collector;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  MinecraftConsoleContext context{
      .secrets = {"rc0n"},
      .server_id = "mc-1",
      .recent_lines = std::make_shared<RecentLines>(),
      .ready_marker = "Done (",
      .ready = ready,
      .sink = collector.sink(),
  };
  forward_console_line(context, "Starting minecraft server, rcon rc0n", "stdout");
  EXPECT_FALSE(ready->load());
  ::testing::internal::CaptureStderr();
  forward_console_line(context, "stop plan: sent rc0n", "host");
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("] [mc-1] stop plan: sent [redacted]\n"), std::string::npos) << diagnostics;
  EXPECT_TRUE(diagnostics.starts_with("[")) << "a time-stamped diagnostic line";
  forward_console_line(context, "[Server thread/INFO]: done (1.2s)!", "stdout");
  EXPECT_FALSE(ready->load()) << "the marker is matched case-sensitively";
  forward_console_line(context, "[Server thread/INFO]: Done (1.234s)! For help, type \"help\"", "stdout");
  EXPECT_TRUE(ready->load());

  auto logs = server_logs(collector);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0],
            (ServerLog{.server_id = "mc-1", .line = "Starting minecraft server, rcon [redacted]", .stream = "stdout"}));
  EXPECT_EQ(recent_tail(*context.recent_lines).size(), 3u) << "host lines are neither kept nor sent";

  // Without a marker (or with an empty one) the lines never mark readiness themselves.
  auto unmarked = std::make_shared<std::atomic<bool>>(false);
  context.ready = unmarked;
  context.ready_marker = "";
  forward_console_line(context, "Done (1.0s)!", "stdout");
  context.ready_marker.reset();
  forward_console_line(context, "Done (1.0s)!", "stdout");
  EXPECT_FALSE(unmarked->load());
  signal_ready(*unmarked);
  EXPECT_TRUE(unmarked->load());
}

TEST(ConsoleLines, HostLinesAreServerLogsOfStreamHost) {
  EventCollector collector;
  emit_host_log_line(collector.sink(), "srv-2", "[Vantrel] Installing the server");
  emit_host_log_line(HostLogTarget{collector.sink(), "srv-3"}, "[Vantrel] Done");
  auto logs = server_logs(collector);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (ServerLog{.server_id = "srv-2", .line = "[Vantrel] Installing the server", .stream = "host"}));
  EXPECT_EQ(logs[1], (ServerLog{.server_id = "srv-3", .line = "[Vantrel] Done", .stream = "host"}));
}

TEST(ParseExitCodeText, ReadsTheMonitorsOutcome) {
  struct Case {
    std::optional<std::string_view> outcome;
    std::optional<std::int32_t> code;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"the server exited with code 3", 3},
      {"the server exited with code -1", -1},
      {"the server exited with code +7", 7},
      {"the server exited with code 2147483647", 2147483647},
      {"the server exited with code -2147483648", -2147483647 - 1},
      {"the server exited with code 2147483648", std::nullopt},
      {"the server exited with code ", std::nullopt},
      {"the server exited with code 3 ", std::nullopt},
      {"the server exited with code +-3", std::nullopt},
      {"the server exited with code x", std::nullopt},
      {"The server exited with code 3", std::nullopt},
      {"the server was terminated", std::nullopt},
      {"could not start ./server: No such file or directory", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_exit_code_text(c.outcome), c.code) << c.outcome.value_or("(none)");
  }
}

}  // namespace
}  // namespace vantrel::game::runner
