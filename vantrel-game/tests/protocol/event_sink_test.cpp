#include "game/protocol/event_sink.hpp"

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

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
