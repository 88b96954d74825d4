// The server job: one admitted `fetch` or `start` request, run on its own `game-lifecycle`
// thread from the runtime lock to the final report. It settles the runtime folder and
// the version, locks the game's runtime, recovers save links an earlier run left behind,
// then fetches the server software or confirms it is installed; a start goes on to the
// run of the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "core/descriptor/game_descriptor.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/protocol/game_requests.hpp"
#include "game/runner/network/network_watch.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

// The thread a job runs on, and its stack.
inline constexpr std::string_view kGameLifecycleThread = "game-lifecycle";
inline constexpr std::size_t kJobThreadStack = 16 * 1024 * 1024;

// The only requests a job is made for.
using JobRequest = std::variant<protocol::command::Fetch, protocol::command::Start>;

// Everything the job thread is handed by the dispatcher. The shared parts are the
// runner's and the job slot's own; the thread holds them until it ends.
struct JobContext {
  // Already read and admitted for this computer.
  core::descriptor::GameDescriptor descriptor;
  JobRequest request;
  std::string server_id;  // every event and error of the job carries it
  // The job slot's stop flag: raised by `stop`, by shutdown and by the network watcher.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<JobStatus> status;
  protocol::EventSink sink;
  std::shared_ptr<NetworkWatch> network_watch;
  std::shared_ptr<PortRanges> port_ranges;
  bool probe_mode = false;
  std::shared_ptr<PromptSlot> open_prompt;
};

// The body of the `game-lifecycle` thread: runs the job and reports a failed one (an
// `error` then "crashed", or "stopped" and `server-stopped` when a stop was asked for).
// Last, it clears the server handle it published and lets the context go.
void game_lifecycle_thread(JobContext context);

// The whole job. Ok means the job has already reported its end; an error is left to
// game_lifecycle_thread to report.
[[nodiscard]] std::expected<void, RunnerError> run_server_job(const JobContext& job);

}  // namespace vantrel::game::runner
