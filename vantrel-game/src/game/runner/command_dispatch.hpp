// What a runner does with one request: the only place that starts a server job, refuses
// a second one, starts console senders, answers `stop` and `status`, accepts or refuses a
// tunnel request and answers `hello`. Everything it has to say goes out as events through
// the runner's sink.
#pragma once

#include "game/protocol/command.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

// Runs the runner's tick, then the request's arm. False when the caller's loop must end:
// after `shutdown`, and after a `hello` with another protocol. Runs on the runner's own
// thread.
[[nodiscard]] bool runner_handle_command(RunnerState& runner, protocol::Command command);

}  // namespace vantrel::game::runner
