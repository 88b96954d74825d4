// The foreground drive of a runner: hand it one fetch or start request, run its tick
// every 100 ms while the job lives, send one stop when the user or the observation time
// asks for it, and shut it down. The runner is reached through the hooks below, which
// the standalone runs bind to the real runner state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "game/cli/event_printer.hpp"
#include "game/cli/standalone.hpp"
#include "game/protocol/command.hpp"
#include "game/protocol/event_sink.hpp"

namespace vantrel::game::cli {

inline constexpr std::chrono::milliseconds kDriveInterval{100};

// One runner as the drive loop uses it.
struct RunnerHooks {
  std::function<void(protocol::Command)> handle;      // runner_handle_command
  std::function<void()> tick;                         // runner_tick
  std::function<bool()> job_live;                     // the job slot holds a job whose thread runs
  std::function<void()> shutdown;                     // runner_shutdown, ending with shutdown-complete
  std::function<core::json::Value()> network_report;  // the run's network watch report
};

// A runner whose events go to `sink`, in probe mode for probe and verify. Error: the
// runner's own message.
[[nodiscard]] std::expected<RunnerHooks, std::string> new_foreground_runner(protocol::EventSink sink, bool probe_mode);

struct DriveSettings {
  std::string server_id;
  bool observe = false;  // probe and verify
  std::uint64_t observe_seconds = 5;
  const OwnershipRecord* ownership = nullptr;  // launch, probe and verify
  std::chrono::milliseconds interval = kDriveInterval;
};

// What made the drive loop send its one stop.
enum class StopCause {
  none,         // the job ended on its own (or the request was refused)
  signal,       // the shutdown flag: Ctrl-C, SIGTERM or SIGHUP
  stop_file,    // `vantrel-game stop` from another shell
  observation,  // the observation time after readiness had passed
};

struct DriveOutcome {
  StopCause stop_cause = StopCause::none;
  // How long the server had been ready when the stop was sent; absent when it was not.
  std::optional<std::chrono::steady_clock::duration> ready_for;
};

// Hands `request` to the runner and drives it until its job has ended; then shuts it down.
DriveOutcome drive_runner(RunnerHooks& runner, TerminalWatch& watch, protocol::Command request,
                          const DriveSettings& settings);

// Why a probe or verify stopped before its observation time had passed ("interrupted
// after 2 s of the 30 s observation", "interrupted before the server was ready"), or
// nothing when the run was not cut short: its evidence then proves nothing.
[[nodiscard]] std::optional<std::string> observation_cut_short(const DriveOutcome& outcome,
                                                               std::uint64_t observe_seconds);

}  // namespace vantrel::game::cli
