// A worker's start as far as its first events: builds a runner over the worker's
// standard-output sink, sends `ready` and one `error` event, and says "done" on standard
// error. When the runner cannot be built it prints the message on standard error and
// exits with status 1, as the worker does, before any event.
#include <csignal>
#include <cstdio>

#include "game/runner/runner_state.hpp"

int main() {
  using namespace vantrel::game::runner;
  // As in the program's entry: a closed standard output must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto runner = new_runner_state(supervise_event_sink());
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().c_str());
    return 1;
  }
  emit_ready(*runner);
  emit_error_event(runner->sink, "srv-1", "req-7", RunnerError{RunnerErrorCode::busy, "This runtime is in use."});
  emit_error_event(runner->sink, std::nullopt, std::nullopt,
                   RunnerError{RunnerErrorCode::descriptor_invalid, "The stop request has missing or invalid fields."});
  std::fprintf(stderr, "done\n");
  return 0;
}
