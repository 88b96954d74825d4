// The runner's housekeeping step, run before every request and on every idle turn of the
// loop that drives a runner: it reaps finished console senders, starts a tunnel request
// that waited for its server, ends the tunnel once the server's job is gone, and reports
// the tunnel's failures.
#pragma once

#include <string>

#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

// A job's phase as the tunnel sees it.
struct JobPhase {
  std::string state;  // the run state text
  // The server can be exposed: "running", or "starting" with its process already spawned.
  bool tunnel_ready = false;
};

[[nodiscard]] JobPhase job_run_state(JobStatus& status);

// Runs on the runner's own thread only.
void runner_tick(RunnerState& runner);

// Whether a tick could do anything now or later without a request: a console sender to
// reap, or a tunnel running or waiting for its server. Without one, every tick is a no-op
// until the next request, so a loop may wait for that request alone.
[[nodiscard]] bool runner_tick_has_work(const RunnerState& runner);

}  // namespace vantrel::game::runner
