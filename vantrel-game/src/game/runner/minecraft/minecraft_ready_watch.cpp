#include "game/runner/minecraft/minecraft_ready_watch.hpp"

#include <mutex>

#include "game/runner/job/stop_wait.hpp"
#include "supervisor/process_engine/console/delivery.hpp"

namespace vantrel::game::runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWatchSliceBeforeStart{250};
constexpr std::chrono::seconds kWatchSliceAfterStart{1};
constexpr std::chrono::seconds kStatsEvery{2};

// The run state becomes "running" unless a stop has been asked for meanwhile: the stop
// request writes "stopping" before it raises the flag, so the state is looked at under
// the same lock.
bool mark_minecraft_running(JobStatus& status) {
  std::lock_guard guard(status.lock);
  if (status.state != run_state::starting) return false;
  status.state = std::string(run_state::running);
  return true;
}

}  // namespace

void minecraft_ready_watch(MinecraftReadyWatch watch) {
  Clock::time_point stats_due_from = Clock::now();
  std::optional<Clock::time_point> ready_at;
  if (watch.run_ended->load()) return;
  for (;;) {
    if (watch.ready_seen->load() && !watch.started_reported->load() && !watch.stop->load()) {
      if (!ready_at) ready_at = Clock::now();
      bool ready = true;
      if (watch.rcon) {
        // Any answer at all says the server takes commands; the reply text is not read.
        ready = supervisor::send_rcon_command(*watch.rcon, "list", kReadyListLimit).has_value() ||
                Clock::now() - *ready_at >= kReadyListFallback;
      }
      if (ready && mark_minecraft_running(*watch.status)) {
        watch.started_reported->store(true);
        watch.sink(protocol::event::ServerStarted{.server_id = watch.server_id});
      }
    }
    if (watch.started_reported->load() && !watch.stop->load() && Clock::now() - stats_due_from >= kStatsEvery) {
      if (auto stats = supervisor::process_stats(*watch.engine)) {
        watch.sink(protocol::event::Stats{
            .server_id = watch.server_id, .rss_kb = stats->resident_kb, .cpu_seconds = stats->cpu_seconds});
      }
      stats_due_from = Clock::now();
    }
    const auto slice = watch.started_reported->load() ? std::chrono::nanoseconds(kWatchSliceAfterStart)
                                                      : std::chrono::nanoseconds(kWatchSliceBeforeStart);
    if (sleep_until_or_stopped(*watch.run_ended, slice)) return;
  }
}

}  // namespace vantrel::game::runner
