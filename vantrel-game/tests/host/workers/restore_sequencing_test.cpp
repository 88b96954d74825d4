#include "game/host/workers/restore_sequencing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/loop_harness.hpp"
#include "support/scoped_env.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// A host whose restores are held by the test: each job waits in `jobs` until the test
// ends it with its continuation or with any other end, as the real job would.
struct RestoreHarness : test::LoopHarness {
  std::vector<host_reports::RestoreJob> jobs;

  RestoreHarness() {
    state.start_restore = [this](host_reports::RestoreJob job) { jobs.push_back(std::move(job)); };
    std::lock_guard guard(state.reports.device_id->lock);
    state.reports.device_id->value = "D";
  }

  // The world is back: the waiting request goes on.
  void succeed(std::size_t index) {
    auto& job = jobs.at(index);
    job.host.result(
        host_reports::RestoreContinuation{job.settings, job.server_id, job.command, job.request, job.client});
  }
  void fail(std::size_t index) { jobs.at(index).host.finished(jobs.at(index).server_id); }

  [[nodiscard]] Value backed_up(Value request) const {
    request["workingDir"] = (dir / "server").string();
    request["backup"] = Value{{"config", {{"repo", "rest:https://127.0.0.1:1/r"}, {"restic_password", "pw"}}},
                              {"resticPath", "restic"}};
    return request;
  }
  [[nodiscard]] Value restore_start(std::string_view server_id) const {
    return backed_up(Value{{"cmd", "start"},
                           {"serverId", server_id},
                           {"descriptor", {{"id", "fixture"}}},
                           {"restore", {{"pinned", "snap1"}}},
                           {"reqId", "r1"}});
  }
  [[nodiscard]] Value plain_restore(std::string_view server_id, Value req_id) const {
    return backed_up(
        Value{{"cmd", "restore"}, {"serverId", server_id}, {"restore", Value::object()}, {"reqId", req_id}});
  }
};

Value tunnel_request(std::string_view program) {
  return Value{{"cmd", "start-tunnel"}, {"serverId", "s1"}, {"binPath", program}, {"confPath", "/c.conf"}};
}

std::vector<std::string> kinds_of(const std::vector<Value>& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.value("event", ""));
  return kinds;
}

TEST(RestoreSequencing, AStartThatRestoresFirstSpawnsItsWorkerOnlyAfterTheRestore) {
  RestoreHarness host;
  const ClientId app = host.connect();
  host.request(app, host.restore_start("s1"));
  ASSERT_EQ(host.jobs.size(), 1u);
  const auto& job = host.jobs[0];
  EXPECT_EQ(job.server_id, "s1");
  EXPECT_EQ(job.device_id, "D");
  EXPECT_EQ(job.command, "start");
  EXPECT_EQ(job.snapshot, "snap1");
  EXPECT_EQ(job.req_id, Value("r1"));
  EXPECT_EQ(job.settings.working_dir, (host.dir / "server").string());
  // The worker never sees the repository's settings.
  EXPECT_FALSE(job.request.contains("backup"));
  EXPECT_FALSE(job.request.contains("restore"));

  // Meanwhile nothing runs, a second start is refused and tunnel requests wait.
  host.request(app, tunnel_request("/bin/a"));
  host.request(app, host.restore_start("s1"));
  auto busy = host.next_event(app);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["message"], "This server's world is still being restored. Try again when it is done.");
  host.request(app, tunnel_request("/bin/b"));
  EXPECT_TRUE(host.events_so_far(app).empty());
  EXPECT_TRUE(host.state.servers.empty());
  EXPECT_TRUE(host.worker_lines().empty());

  host.succeed(0);
  auto started = host.next_event(app);
  while (started && (*started)["event"] != "server-started") started = host.next_event(app);
  ASSERT_TRUE(started);
  EXPECT_FALSE(host.state.restores.contains("s1"));
  ASSERT_TRUE(host.pump_until([&] { return host.worker_lines().size() >= 4; }));
  const auto lines = host.worker_lines();
  const Value start = Value::parse(lines[1]);
  EXPECT_EQ(start["cmd"], "start");
  EXPECT_EQ(start["reqId"], "r1");
  EXPECT_FALSE(start.contains("backup"));
  EXPECT_FALSE(start.contains("restore"));
  // The held requests reach the new worker in the order they came.
  EXPECT_EQ(Value::parse(lines[2]), tunnel_request("/bin/a"));
  EXPECT_EQ(Value::parse(lines[3]), tunnel_request("/bin/b"));
}

TEST(RestoreSequencing, AStopDuringTheRestoreOfAStartLeavesTheServerStoppedOnce) {
  RestoreHarness host;
  const ClientId app = host.connect();
  const ClientId other = host.connect();
  host.request(app, host.restore_start("s1"));
  host.request(other, tunnel_request("/bin/a"));
  host.request(other, Value{{"cmd", "stop"}, {"serverId", "s1"}});
  EXPECT_TRUE(host.events_so_far(other).empty());  // answered at the restore's end

  host.succeed(0);
  const auto seen = host.events_so_far(other);
  EXPECT_EQ(seen, (std::vector<Value>{Value{{"event", "server-stopped"}, {"serverId", "s1"}, {"code", nullptr}}}));
  EXPECT_EQ(kinds_of(host.events_so_far(app)), std::vector<std::string>{"server-stopped"});
  EXPECT_TRUE(host.state.servers.empty());
  EXPECT_TRUE(host.worker_lines().empty());
  EXPECT_TRUE(host.state.stopped_during_restore.empty());
}

TEST(RestoreSequencing, RestoreRequestsAreRefusedSkippedOrRun) {
  RestoreHarness host;
  const ClientId app = host.connect();

  // Without what a restore needs nothing is restored, and the answer comes at once with why.
  host.request(app, Value{{"cmd", "restore"}, {"serverId", "s2"}, {"reqId", 4}});
  EXPECT_EQ(
      host.next_event(app)->dump(),
      R"({"event":"restored","message":"Nothing was restored: the request carries no backup settings that the host can read for this server.","reqId":4,"serverId":"s2","skipped":true})");
  Value unasked = host.plain_restore("s2", 5);
  unasked.erase("restore");
  host.request(app, unasked);
  EXPECT_EQ(
      host.next_event(app)->dump(),
      R"({"event":"restored","message":"Nothing was restored: the request does not say what to restore.","reqId":5,"serverId":"s2","skipped":true})");
  {
    std::lock_guard guard(host.state.reports.device_id->lock);
    host.state.reports.device_id->value.reset();
  }
  host.request(app, host.plain_restore("s2", 6));
  EXPECT_EQ(
      host.next_event(app)->dump(),
      R"({"event":"restored","message":"Nothing was restored: the host does not know this computer's Vantrel device yet. Sign in to Vantrel Desktop, then try again.","reqId":6,"serverId":"s2","skipped":true})");
  {
    std::lock_guard guard(host.state.reports.device_id->lock);
    host.state.reports.device_id->value = "D";
  }
  EXPECT_TRUE(host.jobs.empty());

  // A running server is not restored under its worker.
  host.request(app, Value{{"cmd", "start"}, {"serverId", "s1"}, {"descriptor", {{"id", "fixture"}}}});
  ASSERT_TRUE(host.pump_until([&] { return host.state.servers.contains("s1") && host.state.servers["s1"].started; }));
  (void)host.events_so_far(app);
  host.request(app, host.plain_restore("s1", "q1"));
  EXPECT_EQ(
      host.next_event(app)->dump(),
      R"({"code":"busy","event":"error","message":"This server is running or already being restored.","reqId":"q1","serverId":"s1"})");

  // A plain restore answers its requester, then what waited behind it runs.
  host.request(app, host.plain_restore("s3", Value::array({1, 2})));
  ASSERT_EQ(host.jobs.size(), 1u);
  EXPECT_EQ(host.jobs[0].command, "restore");
  host.request(app, host.plain_restore("s3", "again"));
  EXPECT_EQ((*host.next_event(app))["reqId"], "again");  // busy: already being restored
  host.request(app, Value{{"cmd", "start-tunnel"}, {"serverId", "s3"}, {"binPath", "/b"}, {"confPath", "/c"}});
  host.request(app, Value{{"cmd", "stop"}, {"serverId", "s3"}});
  EXPECT_TRUE(host.events_so_far(app).empty());
  host.succeed(0);
  const auto events = host.events_so_far(app);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"event":"restored","reqId":[1,2],"serverId":"s3"})");
  EXPECT_EQ(events[1].dump(), R"({"code":null,"event":"server-stopped","serverId":"s3"})");
  EXPECT_EQ(events[2]["event"], "tunnel-failed");  // held, then handled with no server left
}

TEST(RestoreSequencing, ARestoreThatEndsOtherwiseReplaysWhatWaitedInOrder) {
  RestoreHarness host;
  const ClientId app = host.connect();
  host.request(app, host.restore_start("s1"));
  host.request(app, Value{{"cmd", "stop"}, {"serverId", "s1"}});
  host.request(app, host.restore_start("s1"));
  EXPECT_EQ(kinds_of(host.events_so_far(app)), std::vector<std::string>{"error"});
  host.request(app, tunnel_request("/bin/a"));
  host.request(app, Value{{"cmd", "start-tunnel"}, {"serverId", "s1"}, {"binPath", "/bin/b"}, {"reqId", "t2"}});

  host.fail(0);
  EXPECT_EQ(kinds_of(host.events_so_far(app)),
            (std::vector<std::string>{"server-stopped", "tunnel-failed", "tunnel-failed"}));
  EXPECT_TRUE(host.state.restores.empty());
  EXPECT_TRUE(host.state.stopped_during_restore.empty());
  EXPECT_TRUE(host.state.servers.empty());

  // The server is free again: a new restore-first start gets its own job.
  host.request(app, host.restore_start("s1"));
  EXPECT_EQ(host.jobs.size(), 2u);
}

// A restore whose job the system gave no thread ends as one that failed at once. For a
// start, every client hears that the server was not started and why, not a bare
// `server-stopped`; a restore request is answered to its sender alone.
TEST(RestoreSequencing, AStartWhoseRestoreCannotBeginSaysWhyItsServerDidNotStart) {
  RestoreHarness host;
  const ClientId app = host.connect();
  const ClientId other = host.connect();
  const std::string not_started = "The host could not start this work right now. Try again in a moment.";
  const Value failed{
      {"event", "error"},
      {"serverId", "s1"},
      {"code", "restore_failed"},
      {"message", "The world could not be restored from its backup, so the server was not started: " + not_started}};
  const Value stopped{{"event", "server-stopped"}, {"serverId", "s1"}, {"code", nullptr}};

  host.state.restores.insert_or_assign("s1", std::vector<std::pair<ClientId, Value>>{});
  end_unstarted_restore(host.state, app, "s1", "start", Value("r1"));
  for (const ClientId client : {app, other}) {
    EXPECT_EQ(host.next_event(client), failed);
    EXPECT_EQ(host.next_event(client), stopped);
  }
  EXPECT_TRUE(host.state.restores.empty());

  host.state.restores.insert_or_assign("s1", std::vector<std::pair<ClientId, Value>>{});
  end_unstarted_restore(host.state, app, "s1", "restore", Value("r2"));
  EXPECT_EQ(host.next_event(app), (Value{{"event", "error"},
                                         {"serverId", "s1"},
                                         {"code", "restore_failed"},
                                         {"message", not_started},
                                         {"reqId", "r2"}}));
  EXPECT_TRUE(host.events_so_far(app).empty());
  EXPECT_TRUE(host.events_so_far(other).empty());
  EXPECT_TRUE(host.state.restores.empty());
}

// The scripted workers started meanwhile linger this long after their input ends.
struct WorkerLinger : test::ScopedEnv {
  explicit WorkerLinger(const char* ms) : test::ScopedEnv("SCRIPTED_WORKER_HANG_MS", ms) {}
};

TEST(RestoreSequencing, ARestoreAskedForWhileTheWorkerExitsRunsAfterTheExit) {
  WorkerLinger linger("1500");
  RestoreHarness host;
  const ClientId app = host.connect();
  host.request(app, Value{{"cmd", "start"}, {"serverId", "s1"}, {"descriptor", {{"id", "fixture"}}}});
  ASSERT_TRUE(host.pump_until([&] { return host.state.servers.contains("s1") && host.state.servers["s1"].started; }));
  host.request(app, Value{{"cmd", "console"}, {"serverId", "s1"}, {"command", "hang"}});
  host.request(app, Value{{"cmd", "stop"}, {"serverId", "s1"}});
  std::optional<Value> stopped;
  do stopped = host.next_event(app);
  while (stopped && (*stopped)["event"] != "server-stopped");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(host.state.servers.contains("s1"));
  ASSERT_TRUE(host.state.servers["s1"].closing);

  host.request(app, host.plain_restore("s1", "q"));
  EXPECT_TRUE(host.jobs.empty());
  EXPECT_EQ(kinds_of(host.events_so_far(app)), std::vector<std::string>{});
  ASSERT_TRUE(host.pump_until([&] { return !host.jobs.empty(); }));
  EXPECT_FALSE(host.state.servers.contains("s1"));
  EXPECT_EQ(host.jobs[0].command, "restore");
  EXPECT_EQ(host.jobs[0].req_id, Value("q"));
}

}  // namespace
}  // namespace vantrel::game::host
