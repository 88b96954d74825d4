#include "supervisor/restic/repository_reach.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::supervisor::restic {

namespace {

// A probe a second, or four within the limit when it is shorter: a server back before the
// limit is then heard of before it runs out.
std::chrono::milliseconds reach_probe_interval(std::chrono::milliseconds limit) {
  return std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(100), std::chrono::seconds(1));
}

}  // namespace

RepositoryReach::RepositoryReach(std::string_view repository, pid_t restic, std::chrono::milliseconds limit,
                                 std::uint64_t rate)
    : server_name_(repository_server_name(repository)),
      probe_interval_(reach_probe_interval(limit)),
      window_(traffic_window(limit)),
      rate_(rate),
      traffic_(restic) {}

void RepositoryReach::retry_announced(std::string_view line) {
  traffic_.rebase();
  moved_.clear();
  if (auto named = far_end_named_in(line)) retried_at_ = *named;
}

std::optional<ResticRetryNotice> RepositoryReach::look(ResticRetryWatch& watch, Clock::time_point now) {
  const bool failing = watch.failing();
  std::optional<ResticRetryNotice> told;
  if (!looked_at_ ||
      now - *looked_at_ >= (failing ? Clock::duration(retrying_look_interval) : Clock::duration(quiet_look_interval))) {
    looked_at_ = now;
    const TrafficMoved moved = traffic_.moved();
    moved_.push_back({now, moved.bytes});
    while (now - moved_.front().at >= window_) moved_.pop_front();
    std::uint64_t bytes = 0;
    for (const auto& look : moved_) bytes += look.bytes;
    const auto useful = rate_ * static_cast<std::uint64_t>(window_.count()) / 1000;
    const bool worked = std::exchange(worked_, false);
    if (answered()) watch.repository_answered();
    // Without the kernel's counts nothing is known of what is unconfirmed either.
    watch.took(now, moved.taken, moved.looked ? std::optional<std::uint64_t>(moved.unconfirmed) : std::nullopt);
    if (bytes >= useful) {
      told = watch.reached_by_traffic(now);
    } else if (worked || moved.unread) {
      // Bytes restic has not read yet wait on restic itself.
      told = watch.restic_worked();
    } else if (moved.held) {
      told = watch.slow_traffic(now, moved.bytes - moved.came, moved.came);
    } else {
      told = watch.not_waiting();
    }
  }
  // Only a server restic has tried or reached in this run is probed: a name restic could
  // not resolve has no address to probe, and the probe itself never looks a name up.
  const auto& far_end = retried_at_ ? retried_at_ : traffic_.far_end();
  if (!watch.connection_failing() || !far_end) {
    if (probe_) probe_->stop();
    return told;
  }
  if (!probe_) probe_.emplace(server_name_, probe_interval_);
  if (probe_->step(*far_end, now)) {
    if (auto notice = watch.reached_by_probe(now)) told = std::move(notice);
  }
  return told;
}

}  // namespace vantrel::supervisor::restic
