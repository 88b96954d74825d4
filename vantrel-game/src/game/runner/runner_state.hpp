// `RunnerState`: one runner, owning at most one game-server job at a time with everything
// that lives as long as that job (its stop flag and run state, the gateway tunnel, the
// console commands in flight, an extension's open prompt) and the sink through which it
// reports. The worker, the standalone command line and the host each drive one.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/protocol/event_sink.hpp"
#include "game/protocol/request_id.hpp"
#include "game/runner/network/network_watch.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/process_engine/process_slot.hpp"
#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/threads/channel.hpp"

namespace vantrel::game::runner {

// The run states of a job, reported unchanged by `status`.
namespace run_state {
inline constexpr std::string_view starting = "starting";  // fetching, preparing or starting
inline constexpr std::string_view running = "running";    // the server is ready
inline constexpr std::string_view stopping = "stopping";  // a stop was asked for
inline constexpr std::string_view stopped = "stopped";    // over after a stop, a clean exit or a fetch
inline constexpr std::string_view crashed = "crashed";    // over in failure
}  // namespace run_state

// The job's status, shared with the job thread, its watchers and the console senders.
struct JobStatus {
  std::mutex lock;  // guards state, rcon, console_input and console_secrets
  std::string state{run_state::starting};
  // The server's remote console, when its commands go over RCON.
  std::optional<supervisor::RconTarget> rcon;
  // The running server's process engine, whose console route every command without
  // `rcon` takes; empty until the server process is spawned.
  std::shared_ptr<supervisor::ProcessEngine> console_input;
  // The run's secrets: console replies leave with each of them replaced by "[redacted]".
  std::shared_ptr<const std::vector<std::string>> console_secrets;
};

// A console command in flight: the thread delivering it, and the request that is owed one
// `console-response`. Whoever raises `answered` first gives it: the thread once delivery
// ends, or the runner's shutdown in its place when it cannot wait for the delivery.
struct ConsoleSender {
  supervisor::ThreadHandle<void> thread;
  std::string server_id;
  std::optional<protocol::RequestId> req_id;
  std::shared_ptr<JobStatus> status;
  std::shared_ptr<std::atomic<bool>> answered;
};

// The one job of a runner, from the start of its thread until it is replaced.
struct JobSlot {
  std::string server_id;
  // Raised by a stop, by shutdown and by the network watcher; read by the job's threads.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<JobStatus> status;
  supervisor::ThreadHandle<void> thread;  // "game-lifecycle" or "minecraft-lifecycle"
};

// The running gateway tunnel program; dropping the slot kills what still runs under its job.
struct TunnelSlot {
  std::string server_id;
  supervisor::GameProcess process;
  std::shared_ptr<supervisor::GameJob> job;
};

// A `start-tunnel` request waiting for its server to become ready.
struct PendingTunnel {
  std::string server_id;
  std::string bin_path;
  std::string conf_path;

  friend bool operator==(const PendingTunnel&, const PendingTunnel&) = default;
};

// The one prompt an extension has open during a job.
struct OpenPrompt {
  supervisor::Sender<std::string> reply;  // the waiting extension receives the chosen value
  std::string server_id;
  std::string prompt_id;
  std::vector<std::string> values;  // the value of each option offered
};

struct PromptSlot {
  std::mutex lock;  // guards prompt
  std::optional<OpenPrompt> prompt;
};

// Touched only by the thread that drives the runner; other threads get the shared parts.
// Dropping it releases the fields in the order below. It does not stop the job: a job
// thread (or console sender) still running then goes on alone, detached. Shut the runner
// down first to wait for them.
struct RunnerState {
  RunnerState(protocol::EventSink sink, std::string build_id);
  RunnerState(RunnerState&&) noexcept = default;
  RunnerState& operator=(RunnerState&&) = delete;
  ~RunnerState();

  protocol::EventSink sink;
  std::optional<JobSlot> job;
  std::optional<TunnelSlot> tunnel;
  std::optional<PendingTunnel> pending_tunnel;
  std::shared_ptr<std::atomic<bool>> handshake_failed;  // null while no tunnel is watched
  std::vector<ConsoleSender> console_senders;
  std::string build_id;  // 12 lower-case hexadecimal digits
  std::shared_ptr<NetworkWatch> network_watch;
  std::shared_ptr<PortRanges> port_ranges;
  std::shared_ptr<PromptSlot> open_prompt;
  bool probe_mode = false;  // the standalone probe and verify runs only
};

// A runner whose events go to `sink`, with the build id of the running program.
// Failure: "The runner cannot identify its build.", or the digest's own message.
[[nodiscard]] std::expected<RunnerState, std::string> new_runner_state(protocol::EventSink sink);

// One `error` event.
void emit_error_event(const protocol::EventSink& sink, std::optional<std::string_view> server_id,
                      std::optional<std::string> req_id, RunnerError error);

// One `ready` event: protocol 1, the version, the feature names and the build id.
void emit_ready(const RunnerState& runner);

// True when the job's run state is exactly "stopped" or "crashed".
[[nodiscard]] bool job_has_ended(JobStatus& status);

// A stop and the job's end meet under the status lock, so that every stop is answered
// once: either the job sees the stop when it settles its end (and answers it with that
// end), or the stop finds the job over and is answered by whoever handles it.
//
// For a stop of the job: unless the job is over, writes "stopping" and raises the stop
// flag (ringing the wake-up); false when the job is over already.
[[nodiscard]] bool raise_job_stop(JobStatus& status, std::atomic<bool>& stop);
// For a job that ends without a report of its end of its own (a refusal, a fetch):
// writes "stopped" when the stop flag is up, otherwise `otherwise`; true when it was up,
// and the job owes `server-stopped`.
[[nodiscard]] bool settle_job_end(JobStatus& status, const std::atomic<bool>& stop, std::string_view otherwise);

// The worker's sink: each event as one line on standard output, written whole under one
// lock (taken innermost); lines that cannot be written are dropped.
[[nodiscard]] protocol::EventSink supervise_event_sink();

}  // namespace vantrel::game::runner
