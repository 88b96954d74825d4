// The network watcher of a running game: a thread that samples the sockets of the game's
// owned process tree, publishes the endpoints it listens on, stops a game that opens a
// private port (or, when probing, an undeclared one) to other computers, raises the stop
// when the game is not started in time, and keeps the probe's listener inventory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/value.hpp"
#include "game/runner/job/run_flags.hpp"
#include "game/runner/network/network_watch.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/machine/probe.hpp"
#include "supervisor/process_engine/stop_run.hpp"

namespace vantrel::game::runner {

// The readiness time when the descriptor's `ready` `timeoutMs` is 0.
inline constexpr std::chrono::milliseconds default_ready_timeout{900000};
// The inventory holds at most this many listeners; one more ends the run.
inline constexpr std::size_t listener_inventory_limit = 4096;

inline constexpr std::string_view tree_not_owned = "The game process tree is not owned.";
inline constexpr std::string_view run_cannot_continue =
    "The game could not be inspected or stopped safely. This run cannot "
    "continue.";

// The error of a run whose game tree could not be inspected or stopped.
[[nodiscard]] inline RunnerError run_cannot_continue_error() {
  return RunnerError{RunnerErrorCode::port_inspection_failed, std::string(run_cannot_continue)};
}

// What the server run hands its network watcher.
struct NetworkWatcherContext {
  core::descriptor::GameDescriptor descriptor;  // the watcher's own copy: ports and readiness time
  std::shared_ptr<supervisor::GameJob> job;     // the run's owned tree; null: not owned
  std::shared_ptr<NetworkWatch> network_watch;
  std::shared_ptr<PortRanges> port_ranges;
  bool probe_mode = false;
  RunFlags flags;               // the run's own, shared with its watch loop
  supervisor::SharedFlag stop;  // the job's stop flag
  // Where the socket tables are read; tests point it at a folder of their own. From the
  // kernel's own folder only the UDP tables are read when the kernel names its TCP listeners
  // itself (socket diagnostics).
  std::filesystem::path proc_net = "/proc/net";
};

// The watcher's thread body (an unnamed thread, started before the game is spawned).
// Returns once `run_over` is raised, or after it has ended the run for a port refusal or an
// inspection failure.
void run_network_watcher(NetworkWatcherContext context);

// Replaces the record's inspection error.
void record_inspection_error(NetworkWatch& watch, std::string message);

// The computer's local port ranges, read on first use and fixed after.
[[nodiscard]] const supervisor::EphemeralPortRange& port_ranges_value(PortRanges& ranges);

// The probe evidence's network report: an object whose keys are in byte order.
[[nodiscard]] core::json::Value write_network_report(NetworkWatch& watch, PortRanges& ranges, bool probe_mode);

// One socket of the tree seen in a sample.
struct SocketObservation {
  std::uint32_t pid = 0;
  ListenerEndpoint endpoint;

  friend bool operator==(const SocketObservation&, const SocketObservation&) = default;
};

// The listening sockets of the processes that carry the job's ownership name: per pid in
// the order found, each pid's endpoints sorted without duplicates. Error: the inspection
// failure's message.
[[nodiscard]] std::expected<std::vector<SocketObservation>, std::string> observe_owned_sockets(
    const supervisor::GameJob* job, const std::filesystem::path& proc_net);

// What one sample's classification calls for.
struct SampleVerdict {
  bool inventory_full = false;
  std::optional<std::string> refusal;  // the port_exposed message of the last offending socket
};

// Classifies a sample's observations against the declared ports under the record's lock,
// counting the sample and, in probe mode, updating the inventory at `sample_ms`.
[[nodiscard]] SampleVerdict classify_sample(NetworkWatch& watch, const std::vector<core::descriptor::Port>& ports,
                                            const std::vector<SocketObservation>& observations, bool probe_mode,
                                            const supervisor::EphemeralPortRange* ranges, std::uint64_t sample_ms);

}  // namespace vantrel::game::runner
