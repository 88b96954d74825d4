// How a server run ended, decided once its process and watcher threads are over: at most
// one `error` that explains a failure, then `server-stopped` for a requested stop or a
// clean exit after the server was up, else `server-crashed` with the exit code and the
// last console lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

// What the run's shared values say after its threads have ended.
struct RunFacts {
  bool stop_requested = false;  // the job's stop flag
  bool ready_signal = false;    // the console (or the extension) said the server was ready
  bool started = false;         // `server-started` was sent
  bool network_failed = false;  // the tree exposed a port, could not be inspected or stopped
  bool ready_timed_out = false;
  // An extension hook recorded an error for this run.
  bool extension_failed = false;
  // The process monitor's outcome: none for a clean exit or a requested stop.
  std::optional<std::string> monitor_outcome{};
  // Why the game's process could not be started at all ("could not start …"); none once
  // it was started.
  std::optional<std::string> start_failure{};
};

// The error the run reports, when there is one: what the watcher or the run stored,
// else the extension's error, else the readiness time-out.
[[nodiscard]] std::optional<RunnerError> choose_run_error(std::optional<RunnerError> stored,
                                                          std::optional<RunnerError> extension_error,
                                                          bool ready_timed_out);

struct RunEnd {
  bool clean = false;  // "stopped" and `server-stopped`; otherwise "crashed"
  // Not clean, nothing reported, and the game could not be started: why, sent as the
  // spawn_failed error.
  std::optional<std::string> start_failure{};
  // Not clean, nothing reported, started, and the server never said it was ready.
  bool exited_before_ready = false;
  // The code of `server-crashed`: none once a failure was reported, else read from the
  // monitor's outcome.
  std::optional<std::int32_t> code{};
};

[[nodiscard]] RunEnd decide_run_end(const RunFacts& facts);

// The closing report: the run state written, then the closing event (preceded by the
// spawn_failed error for a server that could not be started or ended before it became
// ready).
void report_run_end(const protocol::EventSink& sink, std::string_view server_id, JobStatus& status, const RunEnd& end,
                    std::vector<std::string> tail);

// The message of the spawn_failed error sent for a server that ended before it was ready.
inline constexpr std::string_view kExitedBeforeReady =
    "The game exited before it became ready. Check its last console lines.";
inline constexpr std::string_view kReadyTimedOut = "The game did not become ready on its declared ports in time.";

}  // namespace vantrel::game::runner
