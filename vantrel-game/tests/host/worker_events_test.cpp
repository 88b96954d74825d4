#include "game/host/worker_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "game/host/worker_exit.hpp"
#include "game/host_reports/report_jobs.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using std::chrono::seconds;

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
  HostState state;
  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  state.sender = channel.sender;
  const auto now = ServerClock::now();
  auto calls_since = [](std::size_t from) {
    auto calls = host_reports::recorded_report_calls();
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end());
  };
  // No clients at all: the host makes the reports; a crash without start is not clean.
  state.servers["w1"].worker_token = 0;
  std::size_t before = host_reports::recorded_report_calls().size();
  handle_worker_event(state, "w1", 0,
                      Value{{"event", "server-crashed"}, {"serverId", "w1"}, {"code", 1}, {"tail", Value::array()}}, now);
  EXPECT_EQ(calls_since(before),
            (std::vector<std::string>{"state w1 stopped no-backup",
                                      "crash w1 [Vantrel] The server exited with code 1 without printing anything."}));
  EXPECT_EQ(state.servers["w1"].run_state, "crashed");
  EXPECT_TRUE(state.servers["w1"].closing);

  // Told to stand down: nothing.
  state.servers["w2"].stand_down = true;
  before = host_reports::recorded_report_calls().size();
  handle_worker_event(state, "w2", 0, Value{{"event", "server-stopped"}, {"serverId", "w2"}}, now);
  EXPECT_TRUE(calls_since(before).empty());
}

}  // namespace
}  // namespace vantrel::game::host
