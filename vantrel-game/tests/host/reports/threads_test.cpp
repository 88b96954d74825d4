// The report threads against a local stand-in of the product's web service, with the
// retry pauses shortened.
#include "game/host/reports/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/backup/state_body.hpp"
#include "core/reporting/redact.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/reports/timing.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/scoped_report_timing.hpp"
#include "support/stderr_capture.hpp"
#include "support/unstamped_lines.hpp"

namespace vantrel::game::host_reports {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

// Replies in turn from a script; the last one repeats.
class ScriptedReplies {
 public:
  explicit ScriptedReplies(std::vector<FixtureReply> replies) : replies_(std::move(replies)) {}
  FixtureReply next() {
    std::lock_guard guard(lock_);
    const std::size_t at = std::min(used_++, replies_.size() - 1);
    return replies_[at];
  }

 private:
  std::mutex lock_;
  std::vector<FixtureReply> replies_;
  std::size_t used_ = 0;
};

core::backup::BackupState complete_state() {
  core::backup::BackupState state;
  state.state = core::backup::BackupPhase::complete;
  return state;
}

// Each retry's pause of its own length, so a wait shows which one it was.
ReportTiming stepped_report_timing() {
  ReportTiming stepped;
  stepped.retry_delays = {1ms, 2ms, 3ms, 4ms, 5ms};
  return stepped;
}

class ReportThreads : public ::testing::Test {
 protected:
  void SetUp() override { set_credentials(ApiCredentials{service.url(""), "device-token", "user-token"}); }

  void set_credentials(std::optional<ApiCredentials> credentials) {
    std::lock_guard guard(reports.credentials->lock);
    reports.credentials->value = std::move(credentials);
  }

  void script(const std::string& path, std::vector<FixtureReply> replies) {
    auto replies_in_turn = std::make_shared<ScriptedReplies>(std::move(replies));
    service.route(path, [replies_in_turn](const FixtureRequest&) { return replies_in_turn->next(); });
  }

  // A backup's final state posted in a turn of its own.
  void post_complete_state() {
    post_backup_state(reports, "s1", take_backup_report_turn(reports, "s1"), complete_state());
  }

  // Runs `body`, then waits until every report job it started has ended.
  std::vector<std::string> lines_of(const std::function<void()>& body) {
    return test::unstamped_lines(test::capture_stderr([&] {
      body();
      EXPECT_TRUE(test::eventually([&] { return reports.jobs_in_flight->load() == 0; }));
    }));
  }

  // Put back last, once every member below is gone.
  test::ScopedReportTiming timing{stepped_report_timing()};
  test::HttpFixture service;
  HostReports reports;
};

std::vector<std::string> bodies_of(const std::vector<FixtureRequest>& requests) {
  std::vector<std::string> bodies;
  for (const auto& request : requests) bodies.push_back(request.body);
  return bodies;
}

TEST_F(ReportThreads, PostingABackupStateRetriesOnlyWhatIsWorthRetrying) {
  struct Case {
    std::string name;
    std::vector<FixtureReply> replies;
    std::size_t attempts;
    std::vector<std::string> lines;
  };
  const std::string retry = "Could not report s1's backup (HTTP 503: busy); trying again.";
  const std::string stale = R"(Could not report s1's backup (HTTP 409: {"code": "stale_write"}); trying again.)";
  const Case cases[] = {
      {"503 always",
       {FixtureReply::text(503, "busy")},
       5,
       {retry, retry, retry, retry, "Could not report s1's backup (HTTP 503: busy); gave up after 5 attempts."}},
      {"400", {FixtureReply::text(400, "bad")}, 1, {"The API refused s1's backup report: HTTP 400: bad"}},
      {"stale write, then taken",
       {FixtureReply::text(409, R"({"code": "stale_write"})"), FixtureReply::text(201, "")},
       2,
       {stale}},
      {"another conflict",
       {FixtureReply::text(409, R"({"code":"other"})")},
       1,
       {R"(The API refused s1's backup report: HTTP 409: {"code":"other"})"}},
      {"taken", {FixtureReply::text(201, "")}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpFixture fresh;
    auto replies = std::make_shared<ScriptedReplies>(c.replies);
    fresh.route("/api/server/s1/backup-state/", [replies](const FixtureRequest&) { return replies->next(); });
    set_credentials(ApiCredentials{fresh.url(""), "device-token", std::nullopt});
    const auto lines = lines_of([&] { post_complete_state(); });
    EXPECT_EQ(lines, c.lines);
    const auto seen = fresh.requests();
    ASSERT_EQ(seen.size(), c.attempts);
    for (const auto& request : seen) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.header("authorization"), "Bearer device-token");
      EXPECT_EQ(request.body, R"({"operation":"backup","state":"complete"})");
    }
  }

  // No credentials: nothing is sent or written; no device token: refused at once.
  set_credentials(std::nullopt);
  EXPECT_TRUE(lines_of([&] { post_complete_state(); }).empty());
  set_credentials(ApiCredentials{service.url(""), std::nullopt, "user-token"});
  EXPECT_EQ(lines_of([&] { post_complete_state(); }),
            (std::vector<std::string>{"The API refused s1's backup report: no credential to sign it with"}));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ReportThreads, TheBackupStateJobGivesUpAfterFortyFailures) {
  script("/api/server/s1/backup-state/", {FixtureReply::text(503, "busy")});
  const auto lines = lines_of([&] { start_backup_state_report_job(reports, "s1", complete_state()); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(service.requests_to("/api/server/s1/backup-state/").size(), 40u);

  // A refusal ends it at once; missing credentials end it before anything is sent.
  test::HttpFixture refusing;
  refusing.route("/api/server/s1/backup-state/", [](const FixtureRequest&) { return FixtureReply::text(400, ""); });
  set_credentials(ApiCredentials{refusing.url(""), "device-token", std::nullopt});
  (void)lines_of([&] { start_backup_state_report_job(reports, "s1", complete_state()); });
  EXPECT_EQ(refusing.requests().size(), 1u);
  set_credentials(std::nullopt);
  (void)lines_of([&] { start_backup_state_report_job(reports, "s1", complete_state()); });
  EXPECT_EQ(refusing.requests().size(), 1u);
}

// A backup's end is reported once the backup is over, so a newer backup of the server may
// begin while that report is still tried again. Once the service has taken the newer
// backup's start, the older end is never sent after it; a start it refused changes nothing
// there, and the older end still follows.
TEST_F(ReportThreads, AnOlderBackupsEndIsNeverReportedAfterANewerBackupsStart) {
  struct Case {
    std::string name;
    int start_status;
    bool older_end_follows;
  };
  const Case cases[] = {{"the newer start taken", 201, false}, {"the newer start refused", 409, true}};
  // Pauses long enough for the newer start to go out between two tries of the older end.
  ReportTiming paced;
  paced.retry_delays = {1s, 1s, 1s, 1s, 1s};
  const test::ScopedReportTiming paced_timing(paced);
  core::backup::BackupState started;
  started.state = core::backup::BackupPhase::started;
  const std::string started_body = R"({"operation":"backup","state":"started"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpFixture fresh;
    auto start_answered = std::make_shared<std::atomic<bool>>(false);
    fresh.route("/api/server/s1/backup-state/", [&, start_answered](const FixtureRequest& request) {
      if (request.body == started_body) return FixtureReply::text(c.start_status, "");
      // The older end: busy until the newer start has been answered.
      return start_answered->load() ? FixtureReply::text(201, "") : FixtureReply::text(503, "busy");
    });
    set_credentials(ApiCredentials{fresh.url(""), "device-token", std::nullopt});
    const auto older = take_backup_report_turn(reports, "s1");
    const auto newer = take_backup_report_turn(reports, "s1");
    const auto lines = lines_of([&] {
      std::thread ending([&] { post_backup_state(reports, "s1", older, complete_state()); });
      EXPECT_TRUE(test::eventually([&] { return !fresh.requests().empty(); }));
      const auto answer = send_backup_report(newer, core::backup::backup_state_body(started, "s1"),
                                             ApiCredentials{fresh.url(""), "device-token", std::nullopt});
      start_answered->store(true);
      EXPECT_TRUE(answer.has_value());
      ending.join();
    });
    const auto bodies = bodies_of(fresh.requests());
    const auto start_at = std::find(bodies.begin(), bodies.end(), started_body);
    ASSERT_NE(start_at, bodies.end());
    if (c.older_end_follows) {
      EXPECT_EQ(bodies.back(), R"({"operation":"backup","state":"complete"})");
      EXPECT_EQ(lines.back(), "Could not report s1's backup (HTTP 503: busy); trying again.");
    } else {
      EXPECT_EQ(std::count(start_at, bodies.end(), R"({"operation":"backup","state":"complete"})"), 0)
          << ::testing::PrintToString(bodies);
      EXPECT_EQ(lines.back(), "Gave up reporting s1's backup: a newer backup of it has been reported since.");
    }
  }
}

// A restore's report (as a backup's that could not start) takes its turn among the
// server's backup reports when it is made: once the service has taken a later backup's
// start, the restore's report that was still being tried is never sent after it, where it
// would put back an older state.
TEST_F(ReportThreads, ARestoresReportIsNeverSentAfterALaterBackupsStart) {
  // Pauses long enough for the later start to go out between two tries of the restore's.
  ReportTiming paced;
  paced.retry_delays = {1s, 1s, 1s, 1s, 1s};
  const test::ScopedReportTiming paced_timing(paced);
  core::backup::BackupState restored;
  restored.operation = core::backup::BackupOperation::restore;
  restored.state = core::backup::BackupPhase::complete;
  core::backup::BackupState started;
  started.state = core::backup::BackupPhase::started;
  const std::string started_body = R"({"operation":"backup","state":"started"})";
  const std::string restored_body = core::backup::backup_state_body(restored, "s1").body.get().dump();
  test::HttpFixture fresh;
  auto start_answered = std::make_shared<std::atomic<bool>>(false);
  fresh.route("/api/server/s1/backup-state/", [&, start_answered](const FixtureRequest& request) {
    if (request.body == started_body) return FixtureReply::text(201, "");
    // The restore's report: busy until the later start has been answered.
    return start_answered->load() ? FixtureReply::text(201, "") : FixtureReply::text(503, "busy");
  });
  set_credentials(ApiCredentials{fresh.url(""), "device-token", std::nullopt});
  (void)lines_of([&] {
    start_backup_state_report_job(reports, "s1", restored);
    EXPECT_TRUE(test::eventually([&] { return !fresh.requests().empty(); }));
    const auto answer =
        send_backup_report(take_backup_report_turn(reports, "s1"), core::backup::backup_state_body(started, "s1"),
                           ApiCredentials{fresh.url(""), "device-token", std::nullopt});
    start_answered->store(true);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
  });
  const auto bodies = bodies_of(fresh.requests());
  ASSERT_EQ(bodies.front(), restored_body);
  const auto start_at = std::find(bodies.begin(), bodies.end(), started_body);
  ASSERT_NE(start_at, bodies.end());
  EXPECT_EQ(std::count(start_at, bodies.end(), restored_body), 0) << ::testing::PrintToString(bodies);
}

TEST_F(ReportThreads, AServerStateIsRetriedUntilTaken) {
  script("/api/server/s1/state/", {FixtureReply::text(503, "busy"), FixtureReply::text(201, "")});
  const auto lines = lines_of([&] { start_state_report_job(reports, "s1", ServerStatus::running, false); });
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not report s1 running (HTTP 503: busy); trying again.",
                                             "Reported s1 running to the API."}));
  const auto seen = service.requests_to("/api/server/s1/state/");
  EXPECT_EQ(bodies_of(seen), (std::vector<std::string>{R"({"status":"running"})", R"({"status":"running"})"}));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer device-token");

  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  const Case refusals[] = {
      {400, "nope", "The API refused s2's stopped report: HTTP 400: nope"},
      {404, "", "The API refused s2's stopped report: HTTP 404"},
      {409, R"({"code":"other"})", R"(The API refused s2's stopped report: HTTP 409: {"code":"other"})"},
  };
  for (const auto& c : refusals) {
    test::HttpFixture refusing;
    refusing.route("/api/server/s2/state/",
                   [&](const FixtureRequest&) { return FixtureReply::text(c.status, c.body); });
    set_credentials(ApiCredentials{refusing.url(""), "device-token", std::nullopt});
    EXPECT_EQ(lines_of([&] { start_state_report_job(reports, "s2", ServerStatus::stopped, false); }),
              (std::vector<std::string>{c.line}));
    EXPECT_EQ(refusing.requests().size(), 1u);
  }
  set_credentials(ApiCredentials{service.url(""), std::nullopt, "user-token"});
  EXPECT_EQ(lines_of([&] { start_state_report_job(reports, "s2", ServerStatus::stopped, false); }),
            (std::vector<std::string>{"Could not report s2 stopped: no device token."}));
}

TEST_F(ReportThreads, ANewerServerStateStopsTheOlderOne) {
  // The older report keeps failing until the newer one has been started.
  std::atomic<bool> newer_started{false};
  service.route("/api/server/s1/state/", [&](const FixtureRequest& request) {
    if (request.body == R"({"status":"running"})") return FixtureReply::text(503, "busy");
    newer_started = true;
    return FixtureReply::text(201, "");
  });
  const auto lines = lines_of([&] {
    start_state_report_job(reports, "s1", ServerStatus::running, false);
    ASSERT_TRUE(test::eventually([&] { return service.requests().size() >= 2; }));
    start_state_report_job(reports, "s1", ServerStatus::stopped, false);
  });
  EXPECT_TRUE(newer_started);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reported s1 stopped to the API."), 1);
  // After the newer report the older one sent nothing more.
  const auto seen = bodies_of(service.requests());
  const auto newer = std::find(seen.begin(), seen.end(), R"({"status":"stopped"})");
  ASSERT_NE(newer, seen.end());
  EXPECT_EQ(std::count(newer, seen.end(), R"({"status":"running"})"), 0);
  {
    std::lock_guard guard(reports.state_report_generations->lock);
    EXPECT_EQ(reports.state_report_generations->value.at("s1"), 2u);
  }
}

// A newer state report of a server is sent only once the older one's request has been
// answered: were both on their way at once, the older one could come in last and leave the
// server shown as it no longer is (running, once it has stopped).
TEST_F(ReportThreads, ANewerServerStateIsSentOnlyOnceTheOlderOneHasBeenAnswered) {
  constexpr auto kSlowAnswer = 1s;
  using Clock = std::chrono::steady_clock;
  std::mutex lock;
  std::optional<Clock::time_point> running_answered;
  std::optional<Clock::time_point> stopped_arrived;
  service.route("/api/server/s1/state/", [&](const FixtureRequest& request) {
    std::lock_guard guard(lock);
    if (request.body == R"({"status":"running"})") {
      running_answered = Clock::now() + kSlowAnswer;
      FixtureReply reply = FixtureReply::text(201, "");
      reply.delay = kSlowAnswer;
      return reply;
    }
    stopped_arrived = Clock::now();
    return FixtureReply::text(201, "");
  });
  const auto lines = lines_of([&] {
    start_state_report_job(reports, "s1", ServerStatus::running, false);
    ASSERT_TRUE(test::eventually([&] { return !service.requests().empty(); }));
    start_state_report_job(reports, "s1", ServerStatus::stopped, false);
  });
  EXPECT_EQ(bodies_of(service.requests()),
            (std::vector<std::string>{R"({"status":"running"})", R"({"status":"stopped"})"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Reported s1 running to the API.", "Reported s1 stopped to the API."}));
  std::lock_guard guard(lock);
  ASSERT_TRUE(running_answered && stopped_arrived);
  EXPECT_GE(*stopped_arrived, *running_answered) << "the newer report was sent while the older one was on its way";
}

TEST_F(ReportThreads, ABackupInProgressIsSaidOnlyWhileItRuns) {
  auto flag = new_cancel_flag();
  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value["s1"] = flag;
  }
  // First attempt: in progress because the backup started with the report. The backup
  // then ends before the retry.
  service.route("/api/server/s1/state/",
                [&, replies = std::make_shared<ScriptedReplies>(std::vector<FixtureReply>{
                        FixtureReply::text(503, "busy"), FixtureReply::text(201, "")})](const FixtureRequest&) {
                  mark_job_finished(reports, "s1", flag);
                  return replies->next();
                });
  (void)lines_of([&] { start_state_report_job(reports, "s1", ServerStatus::stopped, true); });
  EXPECT_EQ(bodies_of(service.requests_to("/api/server/s1/state/")),
            (std::vector<std::string>{R"({"backup_in_progress":true,"status":"stopped"})", R"({"status":"stopped"})"}));

  // A running server never says it.
  test::HttpFixture running;
  running.route("/api/server/s1/state/", [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
  set_credentials(ApiCredentials{running.url(""), "device-token", std::nullopt});
  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value["s1"] = new_cancel_flag();
  }
  (void)lines_of([&] { start_state_report_job(reports, "s1", ServerStatus::running, true); });
  EXPECT_EQ(bodies_of(running.requests()), (std::vector<std::string>{R"({"status":"running"})"}));
}

TEST_F(ReportThreads, NoBaseAddressStartsNoStateReport) {
  set_credentials(ApiCredentials{"", "device-token", std::nullopt});
  start_state_report_job(reports, "s1", ServerStatus::running, false);
  EXPECT_EQ(reports.jobs_in_flight->load(), 0u);
  std::lock_guard guard(reports.state_report_generations->lock);
  EXPECT_FALSE(reports.state_report_generations->value.contains("s1"));
}

TEST_F(ReportThreads, IdsAreEscapedInThePath) {
  service.route("/api/server/a%2F..%2Fb%3Fx/state/", [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
  service.route("/api/reporting/device/dev%201/instances/",
                [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
  (void)lines_of([&] {
    start_state_report_job(reports, "a/../b?x", ServerStatus::running, false);
    heartbeat_job("dev 1", {}, *current_credentials(reports), false);
  });
  std::vector<std::string> targets;
  for (const auto& request : service.requests()) targets.push_back(request.target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/reporting/device/dev%201/instances/",
                                               "/api/server/a%2F..%2Fb%3Fx/state/"}));
}

TEST_F(ReportThreads, HeartbeatsAreSentOnce) {
  script("/api/reporting/device/D/instances/", {FixtureReply::text(201, "")});
  const auto credentials = *current_credentials(reports);
  EXPECT_EQ(lines_of([&] {
              heartbeat_job("D", {"s1", "s2"}, credentials, true);
            }),
            (std::vector<std::string>{"Heartbeat sent for 2 running server(s) (no app connected)."}));
  EXPECT_TRUE(lines_of([&] { heartbeat_job("D", {}, credentials, false); }).empty());
  const auto seen = service.requests_to("/api/reporting/device/D/instances/");
  EXPECT_EQ(bodies_of(seen), (std::vector<std::string>{R"({"instances":["s1","s2"],"unacked_tasks":0})",
                                                       R"({"instances":[],"unacked_tasks":0})"}));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer device-token");

  script("/api/reporting/device/D/instances/", {FixtureReply::text(500, "down")});
  EXPECT_EQ(lines_of([&] { heartbeat_job("D", {"s1"}, credentials, true); }),
            (std::vector<std::string>{"Heartbeat failed: HTTP 500: down"}));
  EXPECT_EQ(service.requests_to("/api/reporting/device/D/instances/").size(), 3u);
  const auto closed = ApiCredentials{"http://127.0.0.1:1", "device-token", std::nullopt};
  const auto lines = lines_of([&] { heartbeat_job("D", {"s1"}, closed, false); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Heartbeat failed: no answer: ")) << lines[0];
}

TEST_F(ReportThreads, OneRequestReportsNameTheirLabel) {
  core::reporting::Request request{core::reporting::RequestMethod::post, "/api/minigame/stats/",
                                   core::reporting::RequestAuth::device, Value{{"winner", "Alex"}}};
  script("/api/minigame/stats/", {FixtureReply::text(201, ""), FixtureReply::text(500, "x")});
  EXPECT_EQ(lines_of([&] { start_generic_report_job(reports, request, "s1's match result"); }),
            (std::vector<std::string>{"Reported s1's match result."}));
  EXPECT_EQ(lines_of([&] { start_generic_report_job(reports, request, "s1's match result"); }),
            (std::vector<std::string>{"Could not report s1's match result: HTTP 500: x"}));
  EXPECT_EQ(bodies_of(service.requests()), (std::vector<std::string>{R"({"winner":"Alex"})", R"({"winner":"Alex"})"}));

  set_credentials(std::nullopt);
  start_generic_report_job(reports, request, "s1's match result");
  EXPECT_EQ(reports.jobs_in_flight->load(), 0u);
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(ReportThreads, ACrashReportCarriesTheScrubbedRedactedTail) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) {
    lines.push_back(
        fmt::format("[12:00:00] [Server thread/INFO]: line {:04} of the server's console output, "
                    "padded to make the tail longer than the budget",
                    i));
  }
  lines[4000] = "[12:00:01] [Server thread/INFO]: <Steve> my secret plan";
  lines[4001] = "[12:00:01] [Server thread/INFO]: token=abcdef0123456789abcdef";
  lines[100] = "[12:00:00] [Server thread/INFO]: an early line";
  script("/api/service-error/", {FixtureReply::text(201, "")});
  {
    std::lock_guard guard(reports.device_id->lock);
    reports.device_id->value = "D";
  }
  EXPECT_EQ(lines_of([&] { start_crash_report_job(reports, "s1", lines); }),
            (std::vector<std::string>{"Reported s1's crash to the API."}));
  const auto seen = service.requests_to("/api/service-error/");
  ASSERT_EQ(seen.size(), 1u);
  const auto body = Value::parse(seen[0].body);
  EXPECT_EQ(body["service"], "s1");
  EXPECT_EQ(body["device"], "D");
  const std::string output = body["output"];
  const std::string marker = "[earlier lines dropped]\n";
  ASSERT_TRUE(output.starts_with(marker));
  // The kept tail fits the budget; the marker line comes on top of it.
  EXPECT_LE(output.size() - marker.size(), 131'072u);
  EXPECT_EQ(output.find("line 2999 "), std::string::npos);
  EXPECT_EQ(output.find("an early line"), std::string::npos);
  EXPECT_NE(output.find("line 4999 "), std::string::npos);
  EXPECT_EQ(output.find("my secret plan"), std::string::npos);
  EXPECT_NE(output.find("<Steve>"), std::string::npos);
  EXPECT_EQ(output.find("abcdef0123456789abcdef"), std::string::npos);
  // Of the last 2,000 lines, with the chat and the token hidden, the budget holds the
  // whole lines from 3925 on (121 bytes each and a line feed, two of them shorter now).
  std::string expected = marker;
  for (std::size_t i = 3925; i < lines.size(); ++i) {
    if (i != 3925) expected += '\n';
    if (i == 4000) {
      expected += "[12:00:01] [Server thread/INFO]: <Steve> [chat redacted]";
    } else if (i == 4001) {
      expected += "[12:00:01] [Server thread/INFO]: token=[secret redacted]";
    } else {
      expected += lines[i];
    }
  }
  EXPECT_EQ(output, expected);

  // Nothing without a device id.
  {
    std::lock_guard guard(reports.device_id->lock);
    reports.device_id->value.reset();
  }
  start_crash_report_job(reports, "s1", lines);
  EXPECT_EQ(reports.jobs_in_flight->load(), 0u);
}

TEST_F(ReportThreads, StatisticsAreSentOnceAndOnlyAFailureIsWritten) {
  script("/api/reporting/service-stats/", {FixtureReply::text(201, ""), FixtureReply::text(503, "busy")});
  core::reporting::ServiceStatsSample sample;
  sample.memory_kib = 2048;
  const auto credentials = *current_credentials(reports);
  EXPECT_TRUE(lines_of([&] { report_server_stats_job("s1", "D", sample, credentials); }).empty());
  EXPECT_EQ(lines_of([&] { report_server_stats_job("s1", "D", sample, credentials); }),
            (std::vector<std::string>{"Could not report s1's stats: HTTP 503: busy"}));
  const auto seen = service.requests_to("/api/reporting/service-stats/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Value::parse(seen[0].body)["memory_usage"], 2097152);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer device-token");
}

}  // namespace
}  // namespace vantrel::game::host_reports
