#include "game/cli/runner_drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "game/runner/command_dispatch.hpp"
#include "game/runner/network/network_watcher.hpp"
#include "game/runner/runner_state.hpp"
#include "game/runner/runner_tick.hpp"
#include "game/runner/supervise_worker.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::cli {
namespace {

// How long ago the server last became ready, when it has.
std::optional<std::chrono::steady_clock::duration> ready_for(TerminalWatch& watch) {
  std::lock_guard guard(watch.started_lock);
  if (!watch.started_at) return std::nullopt;
  return std::chrono::steady_clock::now() - *watch.started_at;
}

std::uint64_t whole_seconds(std::chrono::steady_clock::duration duration) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
}

bool observation_over(const std::optional<std::chrono::steady_clock::duration>& ready, const DriveSettings& settings) {
  return settings.observe && ready && whole_seconds(*ready) >= settings.observe_seconds;
}

}  // namespace

std::expected<RunnerHooks, std::string> new_foreground_runner(protocol::EventSink sink, bool probe_mode) {
  auto created = runner::new_runner_state(std::move(sink));
  if (!created) return std::unexpected(std::move(created.error()));
  auto state = std::make_shared<runner::RunnerState>(std::move(*created));
  state->probe_mode = probe_mode;
  RunnerHooks hooks;
  hooks.handle = [state](protocol::Command command) {
    (void)runner::runner_handle_command(*state, std::move(command));
  };
  hooks.tick = [state] { runner::runner_tick(*state); };
  hooks.job_live = [state] { return state->job.has_value() && !state->job->thread.is_finished(); };
  hooks.shutdown = [state] { runner::runner_shutdown(*state); };
  hooks.network_report = [state] {
    return runner::write_network_report(*state->network_watch, *state->port_ranges, state->probe_mode);
  };
  return hooks;
}

DriveOutcome drive_runner(RunnerHooks& runner, TerminalWatch& watch, protocol::Command request,
                          const DriveSettings& settings) {
  runner.handle(std::move(request));
  DriveOutcome outcome;
  bool stop_sent = false;
  while (runner.job_live()) {
    runner.tick();
    if (!stop_sent) {
      const auto ready = ready_for(watch);
      if (watch.shutdown.load()) {
        outcome.stop_cause = StopCause::signal;
      } else if (settings.ownership != nullptr && stop_requested(*settings.ownership)) {
        outcome.stop_cause = StopCause::stop_file;
      } else if (observation_over(ready, settings)) {
        outcome.stop_cause = StopCause::observation;
      }
      if (outcome.stop_cause != StopCause::none) {
        outcome.ready_for = ready;
        runner.handle(protocol::command::Stop{settings.server_id});
        stop_sent = true;
      }
    }
    // The job's end and a shutdown signal ring; the interval bounds the rest (the stop
    // file, the observation time, the tick).
    (void)supervisor::wait_for_wakeup(std::chrono::steady_clock::now() + settings.interval,
                                      [&] { return !runner.job_live() || (!stop_sent && watch.shutdown.load()); });
  }
  runner.shutdown();
  return outcome;
}

std::optional<std::string> observation_cut_short(const DriveOutcome& outcome, std::uint64_t observe_seconds) {
  std::string_view how;
  switch (outcome.stop_cause) {
    case StopCause::signal: how = "interrupted"; break;
    case StopCause::stop_file: how = "stopped on request"; break;
    case StopCause::none:
    case StopCause::observation: return std::nullopt;
  }
  if (!outcome.ready_for) return fmt::format("{} before the server was ready", how);
  const std::uint64_t observed = whole_seconds(*outcome.ready_for);
  // A signal that arrives once the time is up only hurries a stop that was due.
  if (observed >= observe_seconds) return std::nullopt;
  return fmt::format("{} after {} s of the {} s observation", how, observed, observe_seconds);
}

}  // namespace vantrel::game::cli
