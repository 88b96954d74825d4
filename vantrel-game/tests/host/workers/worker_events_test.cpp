#include "game/host/workers/worker_events.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game/host/workers/worker_exit.hpp"
#include "game/host/workers/worker_output_flow.hpp"
#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using std::chrono::seconds;

// An event line of exactly `bytes` bytes with its newline, carrying its number.
std::string numbered_event_line(std::size_t number, std::size_t bytes) {
  std::string line = fmt::format(R"({{"event":"server-log","serverId":"s1","line":"{} )", number);
  constexpr std::string_view kEnd = "\"}\n";
  line.append(bytes - line.size() - kEnd.size(), 'x');
  return line.append(kEnd);
}

// The number a line of numbered_event_line carries.
std::size_t number_of(const HostMessage& message) {
  const auto* line = std::get_if<WorkerLine>(&message);
  if (line == nullptr) return SIZE_MAX;
  return std::stoul(line->event.at("line").get<std::string>());
}

bool pipe_is_full(int write_end) {
  pollfd room{write_end, POLLOUT, 0};
  return ::poll(&room, 1, 0) == 0;
}

// A worker's output reader posts its lines only so far ahead of the loop: while the lines
// it posted that the loop has not handled reach the bound (of lines, or of bytes), it
// reads no further, so the worker's writes wait on the full pipe. Once the loop has
// handled half of them the reader goes on; every line arrives, in order, then the end of
// the output. Once a MiB of lines has been handled, the memory they held is owed back.
TEST(WorkerOutputReader, ReadsNoFurtherWhileItsLinesWaitForTheLoop) {
  struct Case {
    std::size_t line_bytes;
    std::size_t lines;       // far more than the bound, the pipe and the reader's buffer hold
    std::size_t held_lines;  // where the reader stops
    bool memory_owed;
  };
  const Case cases[] = {
      {100, 4000, kMostWaitingWorkerLines, false},
      {64 * 1024, 40, kMostWaitingWorkerBytes / (64 * 1024), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_bytes);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    supervisor::unique_fd read_end(fds[0]);
    supervisor::unique_fd write_end(fds[1]);
    auto channel = supervisor::make_unbounded_channel<HostMessage>();
    auto freed = std::make_shared<FreedMemory>();
    std::thread reader([post = std::move(channel.sender), output = std::move(read_end), freed]() mutable {
      worker_stdout_reader(std::move(post), "s1", 7, std::move(output), supervisor::unique_fd(), freed);
    });
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
      for (std::size_t i = 0; i < c.lines; ++i) {
        if (!supervisor::write_all(write_end.get(), numbered_event_line(i, c.line_bytes))) return;
        ++written;
      }
      write_end.reset();  // the end of the worker's output
    });

    // Unhandled lines: the reader stops at the bound and the pipe fills behind it.
    std::deque<HostMessage> held;
    std::vector<std::size_t> numbers;
    auto take = [&](std::chrono::steady_clock::time_point until) {
      const std::size_t before = held.size();
      const auto status = channel.receiver.receive_all_until(until, held);
      for (std::size_t i = before; i < held.size(); ++i) numbers.push_back(number_of(held[i]));
      return status;
    };
    EXPECT_TRUE(test::eventually([&] {
      (void)take(std::chrono::steady_clock::now());
      return held.size() >= c.held_lines && pipe_is_full(fds[1]);
    }));
    (void)take(std::chrono::steady_clock::now());
    EXPECT_EQ(held.size(), c.held_lines);
    EXPECT_LT(written.load(), c.lines);

    // Handled, down to half the bound: the reader goes on, and nothing was lost.
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
    EXPECT_TRUE(test::eventually([&] {
      (void)take(std::chrono::steady_clock::now());
      return held.size() > c.held_lines / 2 + 1;
    }));
    held.clear();
    bool ended = false;
    while (!ended && take(std::chrono::steady_clock::now() + test::long_wait) == supervisor::ReceiveStatus::item) {
      ended = std::holds_alternative<WorkerExit>(held.back());
      if (ended) {
        EXPECT_EQ(std::get<WorkerExit>(held.back()).worker_token, 7u);
        numbers.pop_back();
      }
      held.clear();
    }
    EXPECT_TRUE(ended);
    writer.join();
    reader.join();
    std::vector<std::size_t> expected(c.lines);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(freed->owed(), c.memory_owed);
  }
}

// A worker can end while something it left behind still holds its output open: the
// reader reads what the worker wrote and then tells the loop of its end at once, rather
// than when the output ends or the loop happens to look.
TEST(WorkerOutputReader, TellsTheEndOfAWorkerWhoseOutputIsStillHeldOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  supervisor::unique_fd read_end(fds[0]);
  // Held here all along, as by a process the worker left behind.
  supervisor::unique_fd write_end(fds[1]);
  // The worker's last lines, the last one without its newline.
  ASSERT_TRUE(supervisor::write_all(write_end.get(), numbered_event_line(1, 100) + numbered_event_line(2, 100)));
  ASSERT_TRUE(supervisor::write_all(write_end.get(), R"({"event":"server-stopped","serverId":"s1"})"));
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) ::_exit(0);
  supervisor::unique_fd ended(static_cast<int>(::syscall(SYS_pidfd_open, worker, 0)));
  ASSERT_TRUE(ended);

  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  std::thread reader(
      [post = std::move(channel.sender), output = std::move(read_end), ended = std::move(ended)]() mutable {
        worker_stdout_reader(std::move(post), "s1", 7, std::move(output), std::move(ended), nullptr);
      });
  std::vector<std::string> posted;
  while (posted.empty() || posted.back() != "end") {
    auto received = channel.receiver.receive_until(std::chrono::steady_clock::now() + test::long_wait);
    if (received.status != supervisor::ReceiveStatus::item) break;
    if (const auto* line = std::get_if<WorkerLine>(&*received.item)) {
      posted.push_back(line->event.at("event").get<std::string>());
    } else if (const auto* exit = std::get_if<WorkerExit>(&*received.item)) {
      EXPECT_EQ(exit->worker_token, 7u);
      posted.push_back("end");
    }
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"server-log", "server-log", "server-stopped", "end"}));
  int status = 0;
  EXPECT_EQ(::waitpid(worker, &status, 0), worker);

  // What comes later on the output is still read; its end tells nothing more.
  ASSERT_TRUE(supervisor::write_all(write_end.get(), numbered_event_line(3, 100)));
  write_end.reset();
  reader.join();
  std::deque<HostMessage> rest;
  (void)channel.receiver.receive_all_until(std::chrono::steady_clock::now(), rest);
  for (const auto& message : rest) EXPECT_FALSE(std::holds_alternative<WorkerExit>(message));
}

TEST(WorkerEvents, TunnelRestartsWaitLongerEachTime) {
  HostState state;
  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  state.sender = channel.sender;
  ServerRecord& record = state.servers["s1"];
  record.tunnel_request = std::pair{std::string("bin"), std::string("conf")};
  const auto start = ServerClock::time_point{} + std::chrono::hours(1);
  auto now = start;
  const std::chrono::seconds expected[] = {seconds(1), seconds(5), seconds(15), seconds(30), seconds(30)};
  for (const auto delay : expected) {
    handle_worker_event(state, "s1", 0, Value{{"event", "tunnel-started"}, {"serverId", "s1"}}, now);
    now += seconds(10);
    handle_worker_event(state, "s1", 0, Value{{"event", "tunnel-failed"}, {"serverId", "s1"}}, now);
    ASSERT_TRUE(record.tunnel_restart_at);
    EXPECT_EQ(*record.tunnel_restart_at - now, delay);
  }
  // A tunnel that ran 300 s starts the count again.
  handle_worker_event(state, "s1", 0, Value{{"event", "tunnel-started"}, {"serverId", "s1"}}, now);
  now += seconds(300);
  handle_worker_event(state, "s1", 0, Value{{"event", "tunnel-failed"}, {"serverId", "s1"}}, now);
  EXPECT_EQ(*record.tunnel_restart_at - now, seconds(1));
  // A failure while the tunnel is down already schedules nothing.
  record.tunnel_restart_at.reset();
  handle_worker_event(state, "s1", 0, Value{{"event", "tunnel-failed"}, {"serverId", "s1"}}, now);
  EXPECT_FALSE(record.tunnel_restart_at);
  // An event of an earlier worker of the server changes nothing.
  handle_worker_event(state, "s1", 7, Value{{"event", "tunnel-started"}, {"serverId", "s1"}}, now);
  EXPECT_FALSE(record.tunnel_up);
}

TEST(WorkerEvents, ExitCodesAreExplained) {
  struct Case {
    bool has_code;
    std::int64_t code;
    bool no_lines;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {true, -1073741819, false,
       "exit code 3221225477 (0xC0000005): it read or wrote memory it does not own (access violation)."},
      {true, -1073741510, false, "exit code 3221225786 (0xC000013A): Windows stopped it before it could run."},
      {true, 1, true, "exited with code 1 without printing anything."},
      {true, -3, true, "exited with code -3 without printing anything."},
      {false, 0, true, "exited with code unknown without printing anything."},
      {true, 1, false, std::nullopt},
      {true, 0x40010004, false, "exit code 1073807364 (0x40010004): it was stopped by Windows shutting down."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_exit_code(c.has_code, c.code, c.no_lines), c.sentence) << c.code;
}

TEST(WorkerEvents, TheHostReportsAStopOnlyWhenNoApplicationWatches) {
  test::HttpFixture service;
  for (const char* path : {"/api/server/w1/state/", "/api/server/w2/state/", "/api/service-error/"}) {
    service.route(path, [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  }
  HostState state;
  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  state.sender = channel.sender;
  state.reports.credentials->value = host_reports::ApiCredentials{service.url(""), "device-token", std::nullopt};
  state.reports.device_id->value = "D";
  const auto now = ServerClock::now();
  auto requests_after = [&](const std::function<void()>& body) {
    const std::size_t before = service.requests().size();
    body();
    EXPECT_TRUE(test::eventually([&] { return state.reports.jobs_in_flight->load() == 0; }));
    auto all = service.requests();
    std::vector<std::string> seen;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
      seen.push_back(it->path + " " + it->body);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };

  // No clients at all: the host makes the reports; a crash without start is not clean.
  state.servers["w1"].worker_token = 0;
  EXPECT_EQ(requests_after([&] {
              handle_worker_event(
                  state, "w1", 0,
                  Value{{"event", "server-crashed"}, {"serverId", "w1"}, {"code", 1}, {"tail", Value::array()}}, now);
            }),
            (std::vector<std::string>{
                R"(/api/server/w1/state/ {"status":"stopped"})",
                R"(/api/service-error/ {"device":"D","output":"[Vantrel] The server exited with code 1 without )"
                R"(printing anything.","service":"w1"})"}));
  EXPECT_EQ(state.servers["w1"].run_state, "crashed");
  EXPECT_TRUE(state.servers["w1"].closing);

  // Told to stand down: nothing.
  state.servers["w2"].stand_down = true;
  EXPECT_TRUE(requests_after([&] {
                handle_worker_event(state, "w2", 0, Value{{"event", "server-stopped"}, {"serverId", "w2"}}, now);
              }).empty());
}

}  // namespace
}  // namespace vantrel::game::host
