#include "game/protocol/event_sink.hpp"

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/awkward_lines.hpp"

namespace vantrel::game::protocol {
namespace {

TEST(EventSink, CopiesCallTheSameCallable) {
  std::atomic<int> calls = 0;
  EventSink sink([&](Event) { ++calls; });
  EventSink copy = sink;
  sink(event::ShutdownComplete{});
  copy(event::ServerStarted{"s"});
  EXPECT_EQ(calls.load(), 2);
}

TEST(EventSink, ReceivesTheEventByValue) {
  std::vector<Event> seen;
  EventSink sink([&](Event e) { seen.push_back(std::move(e)); });
  sink(event::Error{.code = "busy", .message = "Busy."});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Event(event::Error{{}, "busy", "Busy.", {}}));
}

// Lines far longer than a pipe writes at once, from several threads: each arrives whole.
TEST(LineEventSink, LinesOfManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 25;
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  {
    EventSink sink = line_event_sink(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([sink, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          sink(event::ServerLog{std::to_string(t), std::string(100'000, static_cast<char>('a' + t)), "stdout"});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> per_thread(kThreads, 0);
  std::size_t start = 0;
  while (start < received.size()) {
    std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto e = parse_event_line(std::string_view(received).substr(start, end - start));
    ASSERT_TRUE(e.has_value()) << e.error().text();
    const auto& log = std::get<event::ServerLog>(*e);
    int t = std::stoi(log.server_id);
    EXPECT_EQ(log.line, std::string(100'000, static_cast<char>('a' + t)));
    ++per_thread[t];
    start = end + 1;
  }
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kLinesEach));
}

// Takes every occurrence of `line` out of what was received, each of which must begin
// a line of its own; gives how many there were.
std::size_t remove_whole_lines(std::string& received, const std::string& line) {
  std::size_t removed = 0;
  for (std::size_t at = received.find(line); at != std::string::npos; at = received.find(line, at)) {
    EXPECT_TRUE(at == 0 || received[at - 1] == '\n') << "an event began inside another";
    received.erase(at, line.size());
    ++removed;
  }
  return removed;
}

// What a reader of the pipe receives, once the sink is done with it.
std::string read_all(int fd) {
  std::string received;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return received;
    received.append(buf, static_cast<std::size_t>(n));
  }
}

// A batch of console lines, written with as few writes as its size allows, reads exactly
// as the events' own lines one after another, and stays whole against other threads'
// events.
TEST(LineEventSink, ConsoleBatchesComeOutAsTheirEventsLines) {
  std::vector<ServerLogEntry> entries;
  std::string expected;
  const auto lines = testing::awkward_console_lines();
  for (int round = 0; round < 20; ++round) {  // several pieces' worth
    for (const auto& line : lines) {
      const std::string_view stream = round % 3 == 0 ? "stderr" : "stdout";
      entries.push_back(ServerLogEntry{line.text, stream});
      expected += format_event_line(event::ServerLog{"srv-1", line.text, std::string(stream)});
    }
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = read_all(fds[0]); });
  std::string others;
  {
    EventSink sink = line_event_sink(fds[1]);
    std::thread other([&] {
      for (int i = 0; i < 200; ++i) sink(event::Stats{"srv-1", 1024, 1.5});
    });
    sink.server_logs("srv-1", entries);
    other.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // Taking the other thread's lines out leaves the batch, byte for byte.
  EXPECT_EQ(remove_whole_lines(received, format_event_line(event::Stats{"srv-1", 1024, 1.5})), 200u);
  EXPECT_EQ(received, expected);
}

// A console reply is written in pieces as it is formatted: what arrives is byte for byte
// its event's own line, for replies of every awkward kind, replies many pieces long
// (control characters grow sixfold), with and without a request id, and each line stays
// whole against other threads' events.
TEST(LineEventSink, ConsoleResponsesComeOutAsTheirEventsLines) {
  std::vector<event::ConsoleResponse> responses;
  for (const auto& line : testing::awkward_console_lines()) responses.push_back({"srv-1", "r-1", line.text});
  // Every ASCII byte and characters of two, three and four bytes, which the pieces cut
  // through here and there.
  std::string pattern = "\u00e9\u20ac\U0001F600";
  for (int b = 0; b < 128; ++b) pattern.push_back(static_cast<char>(b));
  std::string long_reply;
  for (int i = 0; i < 8000; ++i) long_reply += pattern;
  responses.push_back({"srv-1", std::nullopt, long_reply});
  responses.push_back({"srv \"1\"", "r\n2", std::string(300'000, '\x01')});
  responses.push_back({"srv-1", "r-3", ""});
  std::string expected;
  for (const auto& response : responses) expected += format_event_line(response);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = read_all(fds[0]); });
  {
    EventSink sink = line_event_sink(fds[1]);
    std::thread other([&] {
      for (int i = 0; i < 200; ++i) sink(event::Stats{"srv-1", 1024, 1.5});
    });
    for (const auto& response : responses) sink(response);
    other.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(remove_whole_lines(received, format_event_line(event::Stats{"srv-1", 1024, 1.5})), 200u);
  EXPECT_EQ(received, expected);
}

// A sink without a batch form gets one ServerLog event per line, in order.
TEST(EventSink, ConsoleBatchesReachPlainSinksAsOneEventPerLine) {
  std::vector<Event> seen;
  EventSink sink([&](Event e) { seen.push_back(std::move(e)); });
  const std::vector<ServerLogEntry> entries = {{"one", "stdout"}, {"two", "stderr"}, {"three", "host"}};
  sink.server_logs("srv-1", entries);
  sink.server_logs("srv-1", {});
  EXPECT_EQ(seen,
            (std::vector<Event>{event::ServerLog{"srv-1", "one", "stdout"}, event::ServerLog{"srv-1", "two", "stderr"},
                                event::ServerLog{"srv-1", "three", "host"}}));
}

// The program ignores SIGPIPE as a whole, so a reader that went away shows as a failed
// write, which the sink ignores.
TEST(LineEventSink, AnOutputWhoseReaderWentAwayIsIgnored) {
  ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EventSink sink = line_event_sink(fds[1]);
  sink(event::ShutdownComplete{});
  sink(event::ServerLog{"s", std::string(200'000, 'x'), "stdout"});
  ::close(fds[1]);
}

}  // namespace
}  // namespace vantrel::game::protocol
