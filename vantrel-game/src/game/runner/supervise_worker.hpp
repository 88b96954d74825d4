// `vantrel-game supervise`: the worker that runs one game server for the desktop
// application or the host. Requests arrive on standard input, one JSON object per line;
// every event leaves on standard output, one JSON object per line.
#pragma once

#include <expected>
#include <string>

#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

// The worker from its start to its end: sends `ready`, serves requests until `shutdown`,
// the end of its input, an over-long request, a `hello` with another protocol or SIGINT,
// SIGTERM or SIGHUP, then shuts the runner down. A failure before `ready` is its message.
[[nodiscard]] std::expected<void, std::string> supervise_main();

// Stops everything the runner owns (the job, waited for however long it needs, then the
// tunnel and the console senders) and sends `shutdown-complete`.
void runner_shutdown(RunnerState& runner);

}  // namespace vantrel::game::runner
