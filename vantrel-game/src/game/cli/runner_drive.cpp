#include "game/cli/runner_drive.hpp"

#include <memory>
#include <utility>

#include "game/runner/command_dispatch.hpp"
#include "game/runner/network_watcher.hpp"
#include "game/runner/runner_state.hpp"
#include "game/runner/runner_tick.hpp"
#include "game/runner/supervise_worker.hpp"
#include "supervisor/wakeup.hpp"

namespace vantrel::game::cli {
namespace {

bool observation_over(TerminalWatch& watch, const DriveSettings& settings) {
  if (!settings.observe) return false;
  std::lock_guard guard(watch.started_lock);
  if (!watch.started_at) return false;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *watch.started_at);
  return static_cast<std::uint64_t>(elapsed.count()) >= settings.observe_seconds;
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

void drive_runner(RunnerHooks& runner, TerminalWatch& watch, protocol::Command request, const DriveSettings& settings) {
  runner.handle(std::move(request));
  bool stop_sent = false;
  while (runner.job_live()) {
    runner.tick();
    if (!stop_sent) {
      bool stop = watch.shutdown.load() || (settings.ownership != nullptr && stop_requested(*settings.ownership)) ||
                  observation_over(watch, settings);
      if (stop) {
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
}

}  // namespace vantrel::game::cli
