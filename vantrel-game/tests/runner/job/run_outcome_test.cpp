#include "game/runner/job/run_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/protocol/event.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using testing::EventCollector;

TEST(RunOutcome, VerdictFollowsStopFailuresReadinessAndExit) {
  struct Case {
    const char* name;
    RunFacts facts;
    bool clean;
    bool exited_before_ready;
    std::optional<std::int32_t> code;
  };
  const std::string exit3 = "the server exited with code 3";
  const std::vector<Case> cases = {
      {"stop while loading", {.stop_requested = true}, true, false, std::nullopt},
      {"stop after start", {.stop_requested = true, .ready_signal = true, .started = true}, true, false, std::nullopt},
      {"stop that exits non-zero", {.stop_requested = true, .monitor_outcome = exit3}, true, false, std::nullopt},
      {"readiness time-out",
       {.stop_requested = true, .ready_timed_out = true, .monitor_outcome = std::nullopt},
       false,
       false,
       std::nullopt},
      {"private port exposed",
       {.stop_requested = true, .started = true, .network_failed = true},
       false,
       false,
       std::nullopt},
      {"extension error", {.started = true, .extension_failed = true}, false, false, std::nullopt},
      {"missing program", {.monitor_outcome = "could not start ./server: No such file"}, false, true, std::nullopt},
      {"exit 3 before ready", {.monitor_outcome = exit3}, false, true, 3},
      {"ready line then exit 3 before ports", {.ready_signal = true, .monitor_outcome = exit3}, false, false, 3},
      {"exit 3 after start", {.ready_signal = true, .started = true, .monitor_outcome = exit3}, false, false, 3},
      {"exit 0 before ready", {}, false, true, 0},
      {"exit 0 after ready line only", {.ready_signal = true}, false, false, 0},
      {"exit 0 after start", {.ready_signal = true, .started = true}, true, false, std::nullopt},
      {"killed by a signal after start",
       {.ready_signal = true, .started = true, .monitor_outcome = "the server was terminated"},
       false,
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunEnd end = decide_run_end(c.facts);
    EXPECT_EQ(end.clean, c.clean);
    EXPECT_EQ(end.exited_before_ready, c.exited_before_ready);
    EXPECT_EQ(end.code, c.code);
  }
}

// A game whose process could not be started at all is reported with why, in place of the
// words for a game that exited before it was ready; a stop asked for meanwhile, or a
// failure already reported, still decides as before.
TEST(RunOutcome, AGameThatCouldNotBeStartedIsReportedWithWhy) {
  const std::string why = "could not start /srv/rt/server: No such file or directory";
  struct Case {
    const char* name;
    RunFacts facts;
    bool clean;
    std::optional<std::string> start_failure;
  };
  const std::vector<Case> cases = {
      {"not started", {.monitor_outcome = why, .start_failure = why}, false, why},
      {"not started while a stop was asked for",
       {.stop_requested = true, .monitor_outcome = why, .start_failure = why},
       true,
       std::nullopt},
      {"not started after the network watcher reported",
       {.network_failed = true, .monitor_outcome = why, .start_failure = why},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunEnd end = decide_run_end(c.facts);
    EXPECT_EQ(end.clean, c.clean);
    EXPECT_EQ(end.start_failure, c.start_failure);
    EXPECT_FALSE(end.exited_before_ready);
    EXPECT_EQ(end.code, std::nullopt);
  }

  EventCollector collector;
  JobStatus status;
  report_run_end(collector.sink(), "s1", status, decide_run_end(cases[0].facts), {});
  EXPECT_EQ(status.state, run_state::crashed);
  EXPECT_EQ(collector.events(), (std::vector<Event>{
                                    protocol::event::Error{.server_id = "s1", .code = "spawn_failed", .message = why},
                                    protocol::event::ServerCrashed{.server_id = "s1", .code = std::nullopt, .tail = {}},
                                }));
}

TEST(RunOutcome, StoredErrorComesBeforeTheExtensionsAndTheTimeOut) {
  const RunnerError stored{RunnerErrorCode::port_exposed, "exposed"};
  const RunnerError extension{RunnerErrorCode::sign_in_expired, "expired"};
  const RunnerError timeout{RunnerErrorCode::ready_timeout, std::string(kReadyTimedOut)};
  EXPECT_EQ(choose_run_error(stored, extension, true), stored);
  EXPECT_EQ(choose_run_error(std::nullopt, extension, true), extension);
  EXPECT_EQ(choose_run_error(std::nullopt, std::nullopt, true), timeout);
  EXPECT_EQ(choose_run_error(std::nullopt, std::nullopt, false), std::nullopt);
}

TEST(RunOutcome, ClosingReportWritesTheStateThenTheEvents) {
  {
    EventCollector collector;
    JobStatus status;
    status.state = run_state::stopping;
    report_run_end(collector.sink(), "s1", status, RunEnd{.clean = true}, {"ignored"});
    EXPECT_EQ(status.state, run_state::stopped);
    EXPECT_EQ(collector.events(), std::vector<Event>{protocol::event::ServerStopped{.server_id = "s1"}});
  }
  {
    EventCollector collector;
    JobStatus status;
    report_run_end(collector.sink(), "s1", status, RunEnd{.exited_before_ready = true, .code = 3}, {"a", "b"});
    EXPECT_EQ(status.state, run_state::crashed);
    EXPECT_EQ(collector.events(),
              (std::vector<Event>{
                  protocol::event::Error{.server_id = "s1",
                                         .code = "spawn_failed",
                                         .message = "The game exited before it became ready. Check its last console "
                                                    "lines."},
                  protocol::event::ServerCrashed{.server_id = "s1", .code = 3, .tail = {"a", "b"}},
              }));
  }
  {
    EventCollector collector;
    JobStatus status;
    report_run_end(collector.sink(), "s1", status, RunEnd{}, {});
    EXPECT_EQ(collector.events(), std::vector<Event>{protocol::event::ServerCrashed{.server_id = "s1"}});
  }
}

}  // namespace
}  // namespace vantrel::game::runner
