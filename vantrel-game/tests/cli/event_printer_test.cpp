#include "game/cli/event_printer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "game/protocol/event.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/awkward_lines.hpp"

namespace vantrel::game::cli {
namespace {

namespace event = protocol::event;

// A pipe that collects what the printer writes; read once the writes are done.
struct Capture {
  supervisor::unique_fd read_end;
  supervisor::unique_fd write_end;
  Capture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = supervisor::unique_fd(fds[0]);
    write_end = supervisor::unique_fd(fds[1]);
  }
  std::string drain() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
};

TEST(EventPrinter, TextAndJsonModesPrintEachEventInItsPlace) {
  struct Case {
    protocol::Event event;
    std::string text_out;  // "=" stands for the event's own line
    std::string text_err;
  };
  const std::vector<Case> cases = {
      {event::ServerLog{"s", "Server started", "stdout"}, "Server started\n", ""},
      {event::ServerLog{"s", "warning: low memory", "stderr"}, "warning: low memory\n", ""},
      {event::ServerLog{"s", "host says hi", "host"}, "host says hi\n", ""},
      {event::Error{"s", "spawn_failed", "The server could not be started.", std::nullopt}, "",
       "The server could not be started.\n"},
      {event::ServerStarted{"s"}, "=", ""},
      {event::FetchProgress{"s", "download", 10, 100, std::nullopt}, "=", ""},
      {event::Stats{"s", 1024, 1.5}, "=", ""},
      {event::ServerCrashed{"s", 3, {"a", "b"}}, "=", ""},
      {event::ShutdownComplete{}, "=", ""},
  };
  for (bool json : {false, true}) {
    for (const auto& c : cases) {
      Capture out;
      Capture err;
      auto watch = std::make_shared<TerminalWatch>();
      auto sink = terminal_event_sink(watch, json, false, TerminalOutput{out.write_end.get(), err.write_end.get()});
      sink(c.event);
      std::string line = protocol::format_event_line(c.event);
      if (json) {
        EXPECT_EQ(out.drain(), line);
        EXPECT_EQ(err.drain(), "");
      } else {
        EXPECT_EQ(out.drain(), c.text_out == "=" ? line : c.text_out) << line;
        EXPECT_EQ(err.drain(), c.text_err) << line;
      }
    }
  }
}

// Console lines by the batch print as the same lines, one event at a time would print,
// in every mode; recorded runs still record each line.
TEST(EventPrinter, ConsoleBatchesPrintAsTheirEventsDo) {
  const auto lines = game::testing::awkward_console_lines();
  std::vector<protocol::ServerLogEntry> entries;
  for (const auto& line : lines) entries.push_back({line.text, "stdout"});
  for (bool json : {false, true}) {
    for (bool observe : {false, true}) {
      Capture batch_out, batch_err, single_out, single_err;
      auto batch_watch = std::make_shared<TerminalWatch>();
      auto single_watch = std::make_shared<TerminalWatch>();
      auto batch_sink = terminal_event_sink(batch_watch, json, observe,
                                            TerminalOutput{batch_out.write_end.get(), batch_err.write_end.get()});
      auto single_sink = terminal_event_sink(single_watch, json, observe,
                                             TerminalOutput{single_out.write_end.get(), single_err.write_end.get()});
      // Small enough for the pipes to hold it all.
      batch_sink.server_logs("s", std::span(entries).first(entries.size() - 2));
      for (const auto& entry : std::span(entries).first(entries.size() - 2)) {
        single_sink(event::ServerLog{"s", std::string(entry.line), "stdout"});
      }
      EXPECT_EQ(batch_out.drain(), single_out.drain()) << json << observe;
      EXPECT_EQ(batch_err.drain(), "");
      EXPECT_EQ(batch_watch->log.size(), observe ? entries.size() - 2 : 0u);
    }
  }
}

TEST(EventPrinter, ErrorsAndCrashesMarkTheRunFailed) {
  Capture out;
  auto watch = std::make_shared<TerminalWatch>();
  auto sink = terminal_event_sink(watch, true, false, TerminalOutput{out.write_end.get(), out.write_end.get()});
  sink(event::ServerLog{"s", "x", "stdout"});
  sink(event::ServerStopped{"s", 0});
  EXPECT_FALSE(watch->failed.load());
  sink(event::ServerCrashed{"s", 1, {}});
  sink(event::ServerStopped{"s", std::nullopt});
  EXPECT_TRUE(watch->failed.load());

  auto second = std::make_shared<TerminalWatch>();
  auto sink2 = terminal_event_sink(second, true, false, TerminalOutput{out.write_end.get(), out.write_end.get()});
  sink2(event::Error{std::nullopt, "busy", "Busy.", std::nullopt});
  EXPECT_TRUE(second->failed.load());
}

TEST(EventPrinter, EveryServerStartedRestartsTheObservationTime) {
  Capture out;
  auto watch = std::make_shared<TerminalWatch>();
  auto sink = terminal_event_sink(watch, true, false, TerminalOutput{out.write_end.get(), out.write_end.get()});
  EXPECT_FALSE(watch->started_at.has_value());
  sink(event::ServerStarted{"s"});
  auto first = watch->started_at;
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  sink(event::ServerStarted{"s"});
  ASSERT_TRUE(watch->started_at.has_value());
  EXPECT_GT(*watch->started_at, *first);
}

TEST(EventPrinter, OnlyObservedRunsRecordTheirEvents) {
  Capture out;
  for (bool observe : {false, true}) {
    auto watch = std::make_shared<TerminalWatch>();
    auto sink = terminal_event_sink(watch, false, observe, TerminalOutput{out.write_end.get(), out.write_end.get()});
    sink(event::ServerPorts{"s", {{"game", 7777}}});
    out.drain();
    auto entries = watch->log.entries();
    ASSERT_EQ(entries.size(), observe ? 1u : 0u);
    if (observe) {
      EXPECT_EQ(entries[0],
                (core::json::Value{{"event", "server-ports"}, {"serverId", "s"}, {"ports", {{"game", 7777}}}}));
    }
  }
}

core::json::Value numbered(std::string_view kind, int n) { return core::json::Value{{"event", kind}, {"n", n}}; }

TEST(EventLog, ConsoleLinesAndStatisticsGiveWayFirst) {
  EventLog log;
  log.record(numbered("server-started", 0));
  log.record(numbered("stats", 1));
  for (int i = 2; i < static_cast<int>(kEventLogLimit); ++i) log.record(numbered("server-log", i));
  ASSERT_EQ(log.size(), kEventLogLimit);

  log.record(numbered("server-log", -1));  // the oldest minor entry (the stats) goes
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), kEventLogLimit);
  EXPECT_EQ(entries[0], numbered("server-started", 0));
  EXPECT_EQ(entries[1], numbered("server-log", 2));
  EXPECT_EQ(entries.back(), numbered("server-log", -1));

  log.record(numbered("server-stopped", -2));  // then the oldest console line
  entries = log.entries();
  EXPECT_EQ(entries[1], numbered("server-log", 3));
  EXPECT_EQ(entries.back(), numbered("server-stopped", -2));
}

TEST(EventLog, WithoutMinorEntriesTheOldestGoes) {
  EventLog log;
  for (int i = 0; i < static_cast<int>(kEventLogLimit); ++i) log.record(numbered("players", i));
  log.record(numbered("server-log", -1));
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), kEventLogLimit);
  EXPECT_EQ(entries.front(), numbered("players", 1));
  EXPECT_EQ(entries.back(), numbered("server-log", -1));
  // The console line just recorded is now the one to give way.
  log.record(numbered("players", -2));
  entries = log.entries();
  EXPECT_EQ(entries.front(), numbered("players", 1));
  EXPECT_EQ(entries.back(), numbered("players", -2));
  EXPECT_EQ(entries[entries.size() - 2], numbered("players", static_cast<int>(kEventLogLimit) - 1));
}

}  // namespace
}  // namespace vantrel::game::cli
