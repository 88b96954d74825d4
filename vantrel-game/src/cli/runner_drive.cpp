#include "game/cli/runner_drive.hpp"

#include <thread>
#include <utility>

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
  (void)sink;
  (void)probe_mode;
  // The server job is not part of this build yet.
  return std::unexpected(std::string("Running a game server is not available in this build yet."));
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
    std::this_thread::sleep_for(settings.interval);
  }
  runner.shutdown();
}

}  // namespace vantrel::game::cli
