#include "game/runner/job/stop_wait.hpp"

#include <algorithm>
#include <thread>

namespace vantrel::game::runner {

bool sleep_until_or_stopped(const std::atomic<bool>& stop, std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + duration;
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    if (stop.load()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kStopWaitSlice));
  }
  return stop.load();
}

}  // namespace vantrel::game::runner
