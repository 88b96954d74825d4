#include "game/host/tick.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "supervisor/children/command.hpp"
#include "supervisor/log/limited.hpp"
#include "support/http_fixture.hpp"
#include "support/loop_harness.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// A host whose servers are records with a real pipe as their worker's input, and whose
// tick the test runs at the instants it chooses.
struct TickHarness : test::LoopHarness {
  std::map<std::string, supervisor::unique_fd> worker_outputs;
  const HostClock::time_point t0 = HostClock::now();

  ServerRecord& add_server(const std::string& id, std::string run_state) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    worker_outputs[id] = supervisor::unique_fd(ends[0]);
    ServerRecord& record = state.servers[id];
    record.run_state = std::move(run_state);
    record.spawned_at = t0;
    record.input.pipe = supervisor::unique_fd(ends[1]);
    return record;
  }

  // Every line the server's worker has been sent since the last call.
  std::vector<Value> sent_to(const std::string& id) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(worker_outputs[id].get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    std::vector<Value> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(Value::parse(text.substr(at, end - at)));
    }
    return lines;
  }

  std::string tick(HostClock::duration after) {
    return test::capture_stderr([&] { host_tick(state, t0 + after); });
  }

  void sign_in(const test::HttpFixture& service) {
    {
      std::lock_guard guard(state.reports.device_id->lock);
      state.reports.device_id->value = "D";
    }
    std::lock_guard guard(state.reports.credentials->lock);
    state.reports.credentials->value = host_reports::ApiCredentials{service.url(""), "device-token", "user-token"};
  }
};

const Value status_poll{{"cmd", "status"}};

TEST(HostTick, WorkersNotYetRunningArePolledEveryTwoSeconds) {
  TickHarness host;
  host.add_server("starting", "starting");
  host.add_server("running", "running");
  host.add_server("stopping", "stopping");
  host.add_server("closing", "starting").closing = true;
  const std::vector<Value> none;
  const std::vector<Value> one_poll{status_poll};
  struct Step {
    HostClock::duration at;
    std::vector<Value> starting;
  };
  for (const Step& step : {Step{1900ms, none}, Step{2s, one_poll}, Step{3s, none}, Step{3900ms, none},
                           Step{4s, one_poll}, Step{6500ms, one_poll}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
    (void)host.tick(step.at);
    EXPECT_EQ(host.sent_to("starting"), step.starting);
    for (const char* quiet : {"running", "stopping", "closing"}) EXPECT_EQ(host.sent_to(quiet), none) << quiet;
  }
}

TEST(HostTick, HeartbeatsGoOutEveryThirtySecondsWhileNoApplicationIsConnected) {
  test::HttpFixture service;
  const std::string path = "/api/reporting/device/D/instances/";
  service.route(path, [](const test::FixtureRequest&) { return test::FixtureReply::text(200, "{}"); });
  TickHarness host;
  host.sign_in(service);
  (void)host.connect(/*observer=*/true);
  host.add_server("s2", "starting");
  const auto heartbeats = [&](std::size_t count) {
    return test::eventually([&] { return service.requests_to(path).size() >= count; }) &&
           service.requests_to(path).size() == count;
  };

  // While every server is still starting the list is empty, but it is sent.
  (void)host.tick(0s);
  ASSERT_TRUE(heartbeats(1));
  EXPECT_EQ(service.requests_to(path)[0].body, R"({"instances":[],"unacked_tasks":0})");
  EXPECT_EQ(service.requests_to(path)[0].header("authorization"), "Bearer device-token");
  EXPECT_EQ(service.requests_to(path)[0].method, "POST");

  host.add_server("s1", "running");
  (void)host.tick(29s);
  (void)host.tick(29900ms);
  (void)host.tick(30s);
  ASSERT_TRUE(heartbeats(2));
  EXPECT_EQ(service.requests_to(path)[1].body, R"({"instances":["s1"],"unacked_tasks":0})");

  // An application takes over; once it has gone a new spell begins at once.
  const ClientId app = host.connect();
  (void)host.tick(60s);
  EXPECT_FALSE(host.state.heartbeat_mark);
  host.disconnect(app);
  (void)host.tick(61s);
  ASSERT_TRUE(heartbeats(3));
  EXPECT_EQ(host.state.heartbeat_mark, host.t0 + 61s);

  // Without a device id the mark still moves, so the next try is 30 s on.
  {
    std::lock_guard guard(host.state.reports.device_id->lock);
    host.state.reports.device_id->value.reset();
  }
  (void)host.tick(91s);
  EXPECT_EQ(host.state.heartbeat_mark, host.t0 + 91s);
  EXPECT_TRUE(heartbeats(3));
}

TEST(HostTick, AHandOffIsAnnouncedOnceWhenTheLastServerAndRestoreAreGone) {
  TickHarness host;
  const ClientId watcher = host.connect(true);
  host.state.hand_off = true;
  host.add_server("s1", "running");
  host.add_server("s2", "stopping");
  (void)host.tick(1s);
  host.state.servers.erase("s1");
  (void)host.tick(2s);
  host.state.servers.erase("s2");
  host.state.restores["s3"];
  (void)host.tick(3s);
  EXPECT_TRUE(host.events_so_far(watcher).empty());
  host.state.restores.clear();
  (void)host.tick(4s);
  (void)host.tick(5s);
  EXPECT_EQ(host.events_so_far(watcher), (std::vector<Value>{Value{{"event", "handed-off"}}}));
  EXPECT_TRUE(host.state.handed_off_sent);
}

// A backup left running by a hand-off, as the backup job registers itself.
host_reports::CancelFlag left_backup(TickHarness& host) {
  auto flag = host_reports::new_cancel_flag();
  std::lock_guard guard(host.state.reports.running_backups->lock);
  host.state.reports.running_backups->value["s1"] = flag;
  return flag;
}

constexpr std::string_view kGivenUp =
    "Vantrel Desktop was quit before this backup finished. It will run again the next time the server stops.";

TEST(HostTick, BackupsAHandOffLeftAreGivenUpAfterThirtySeconds) {
  TickHarness host;
  host.state.hand_off = true;
  const auto flag = left_backup(host);
  fs::create_directories(host.state.folder);
  // Neither this process nor one that has gone counts as a newer host.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  for (const pid_t pid : {static_cast<pid_t>(::getpid()), gone}) {
    test::write_file(host.state.folder / "host.waiting", std::to_string(pid) + "\n");
    EXPECT_EQ(host.tick(1s), "");
  }
  EXPECT_EQ(host.tick(30900ms), "");
  EXPECT_FALSE(flag->load());

  const std::string log = host.tick(31s);
  EXPECT_NE(log.find("] Giving up the backups still running.\n"), std::string::npos) << log;
  EXPECT_TRUE(flag->load());
  {
    std::lock_guard guard(host.state.reports.cancel_reasons->lock);
    EXPECT_EQ(host.state.reports.cancel_reasons->value["s1"], kGivenUp);
  }
  // Once given up, the jobs are left to finish without another word.
  EXPECT_EQ(host.tick(40s), "");
}

TEST(HostTick, ANewerHostWaitingEndsTheWaitForBackupsAtOnce) {
  TickHarness host;
  host.state.hand_off = true;
  const auto flag = left_backup(host);
  fs::create_directories(host.state.folder);
  EXPECT_EQ(host.tick(0s), "");  // no host.waiting yet
  const pid_t waiting = ::fork();
  if (waiting == 0) {
    ::pause();
    ::_exit(0);
  }
  test::write_file(host.state.folder / "host.waiting", " +" + std::to_string(waiting) + " \n");
  const std::string log = host.tick(1s);
  ::kill(waiting, SIGKILL);
  ::waitpid(waiting, nullptr, 0);
  EXPECT_NE(log.find("] Giving up the backups still running: a new session is waiting.\n"), std::string::npos) << log;
  EXPECT_TRUE(flag->load());
}

TEST(HostTick, DueTunnelRestartsAreStartedKeptOrDropped) {
  TickHarness host;
  const ClientId watcher = host.connect(true);
  auto& due = host.add_server("s1", "running");
  due.tunnel_request = std::pair{std::string("/bin/wireproxy"), std::string("/c/s1.conf")};
  due.tunnel_restart_at = host.t0 + 5s;
  auto& stopping = host.add_server("s2", "stopping");
  stopping.tunnel_request = std::pair{std::string("/bin/wireproxy"), std::string("/c/s2.conf")};
  stopping.tunnel_restart_at = host.t0 + 5s;
  auto& unknown = host.add_server("s3", "running");
  unknown.tunnel_restart_at = host.t0 + 5s;

  EXPECT_EQ(host.tick(4s), "");
  const std::string log = host.tick(5s);
  EXPECT_NE(log.find("] Starting s1's tunnel again.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s2"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3"), std::string::npos) << log;
  EXPECT_EQ(
      host.sent_to("s1"),
      (std::vector<Value>{Value{
          {"cmd", "start-tunnel"}, {"serverId", "s1"}, {"binPath", "/bin/wireproxy"}, {"confPath", "/c/s1.conf"}}}));
  EXPECT_EQ(host.events_so_far(watcher),
            (std::vector<Value>{Value{{"event", "tunnel-restarting"}, {"serverId", "s1"}, {"why", "exited"}}}));
  EXPECT_FALSE(host.state.servers["s1"].tunnel_restart_at);
  EXPECT_EQ(host.state.servers["s2"].tunnel_restart_at, host.t0 + 5s);  // kept while stopping
  EXPECT_FALSE(host.state.servers["s3"].tunnel_restart_at);             // nothing to start it with
  EXPECT_TRUE(host.sent_to("s3").empty());
}

TEST(HostTick, TheIdleMarkIsKeptOnlyWhileNothingIsGoingOn) {
  TickHarness host;
  host.state.idle_mark.reset();
  host.add_server("s1", "running");
  (void)host.tick(1s);
  EXPECT_FALSE(host.state.idle_mark);
  host.state.servers.clear();
  (void)host.tick(2s);
  (void)host.tick(3s);
  EXPECT_EQ(host.state.idle_mark, host.t0 + 2s);
  const ClientId app = host.connect();
  (void)host.tick(4s);
  EXPECT_FALSE(host.state.idle_mark);
  host.disconnect(app);
  (void)host.connect(true);
  (void)host.tick(5s);
  EXPECT_EQ(host.state.idle_mark, host.t0 + 5s);
}

// The loop sleeps past a tick only when that tick could do nothing: while something is in
// motion it keeps its turn, and otherwise it wakes no later than the first thing due.
TEST(HostTick, TheLoopRestsOnlyUntilTheFirstThingTheTickWouldDo) {
  constexpr auto longest = 5s;
  struct Case {
    const char* name;
    std::function<void(TickHarness&)> arrange;
    std::optional<HostClock::duration> rest;  // from t0; none: no rest at all
  };
  const std::vector<Case> cases = {
      {"an application watches a running server", [](TickHarness& h) { h.add_server("s1", "running"); }, longest},
      {"a tunnel restart is due first",
       [](TickHarness& h) { h.add_server("s1", "running").tunnel_restart_at = h.t0 + 3s; }, 3s},
      {"a hosting question is due first",
       [](TickHarness& h) { h.add_server("s1", "running").tunnel_check_at = h.t0 + 2s; }, 2s},
      {"a link retry is due first",
       [](TickHarness& h) {
         h.state.link_retry = std::pair{h.t0 + 1s, Value::object()};
       },
       1s},
      {"a server is still starting", [](TickHarness& h) { h.add_server("s1", "starting"); }, std::nullopt},
      {"a server is closing", [](TickHarness& h) { h.add_server("s1", "running").closing = true; }, std::nullopt},
      {"a worker's input waits to be written",
       [](TickHarness& h) { h.add_server("s1", "running").input.unwritten = "{}\n"; }, std::nullopt},
      {"a hand-off is under way", [](TickHarness& h) { h.state.hand_off = true; }, std::nullopt},
      {"a restore runs", [](TickHarness& h) { h.state.restores["s1"]; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickHarness host;
    (void)host.connect();
    c.arrange(host);
    const HostClock::time_point until = host_quiet_until(host.state, host.t0, longest);
    EXPECT_EQ(until, c.rest ? host.t0 + *c.rest : host.t0);
  }

  // Without an application, heartbeats and statistics keep the turn while servers run; with
  // nothing at all, the idle exit is what is due.
  TickHarness watched_by_none;
  watched_by_none.add_server("s1", "running");
  EXPECT_EQ(host_quiet_until(watched_by_none.state, watched_by_none.t0, longest), watched_by_none.t0);
  TickHarness idle;
  idle.state.idle_limit = std::chrono::seconds(2);
  idle.state.idle_mark = idle.t0 - 1s;
  EXPECT_EQ(host_quiet_until(idle.state, idle.t0, longest), idle.t0 + 1s);
}

// What the tick does on its own spacing is due at a time the loop knows, so a quiet loop
// sleeps until then: the heartbeat and the statistics probes while nobody watches, the
// look at the device's tunnel while the device is linked, the count of log lines a flood
// left out; only a worker whose end nothing tells the loop is looked at now and then.
TEST(HostTick, WhatTheTickDoesOnItsOwnSpacingIsDueAtItsTime) {
  constexpr auto longest = std::chrono::hours(1);
  struct Case {
    const char* name;
    std::function<void(TickHarness&)> arrange;
    HostClock::duration rest;  // from t0
  };
  const auto running_unwatched = [](TickHarness& h) -> ServerRecord& {
    ServerRecord& record = h.add_server("s1", "running");
    h.state.heartbeat_mark = h.t0 - 10s;
    record.stats.emplace();
    record.stats->probe_due = h.t0 + 100s;
    return record;
  };
  const std::vector<Case> cases = {
      {"the next heartbeat", [&](TickHarness& h) { (void)running_unwatched(h); }, 20s},
      {"the next statistics probe", [&](TickHarness& h) { running_unwatched(h).stats->probe_due = h.t0 + 7s; }, 7s},
      {"the end of the wait for a probe's answers",
       [&](TickHarness& h) {
         running_unwatched(h).stats->probe = StatsProbe{std::nullopt, std::nullopt, h.t0 - 4s};
       },
       6s},
      {"a probe whose answers are in",
       [&](TickHarness& h) {
         running_unwatched(h).stats->probe = StatsProbe{std::string(), std::string(), h.t0 - 4s};
       },
       0s},
      {"the next look at the device's tunnel",
       [](TickHarness& h) {
         (void)h.connect();
         h.state.link.emplace();
         h.state.device_tunnel_polled_at = h.t0 - 2s;
       },
       3s},
      {"the first look at the device's tunnel",
       [](TickHarness& h) {
         (void)h.connect();
         h.state.link.emplace();
       },
       0s},
      {"a worker whose end is not watched",
       [](TickHarness& h) {
         (void)h.connect();
         h.add_server("s1", "running").child = std::make_shared<supervisor::ChildHandle>(::getpid());
       },
       5s},
      {"a worker whose end is watched",
       [](TickHarness& h) {
         (void)h.connect();
         ServerRecord& record = h.add_server("s1", "running");
         record.child = std::make_shared<supervisor::ChildHandle>(::getpid());
         record.end_watched = true;
       },
       longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickHarness host;
    c.arrange(host);
    EXPECT_EQ(host_quiet_until(host.state, host.t0, longest), host.t0 + c.rest);
  }

  // A line left out of the log is written with its count once its window has closed.
  TickHarness host;
  (void)host.connect();
  const auto before = HostClock::now();
  (void)test::capture_stderr([] {
    for (std::size_t i = 0; i <= supervisor::kLimitedLinesPerWindow; ++i) {
      supervisor::log_limited("A line the tick test leaves out.");
    }
  });
  const auto until = host_quiet_until(host.state, HostClock::now(), longest);
  EXPECT_GE(until, before + supervisor::kLimitWindow);
  EXPECT_LE(until, HostClock::now() + supervisor::kLimitWindow);
  (void)test::capture_stderr([] { supervisor::log_left_out_lines(supervisor::LeftOutLines::all); });
}

}  // namespace
}  // namespace vantrel::game::host
