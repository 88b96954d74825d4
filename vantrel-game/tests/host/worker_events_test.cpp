#include "game/host/worker_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "game/host/worker_exit.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"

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
