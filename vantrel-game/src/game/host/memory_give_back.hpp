// Gives memory the host has let go of back to the system. Memory freed in the middle of
// the heap stays with the process until it is trimmed, so after a flood (clients that
// were owed much and left, a backlog written out) the host would keep its highest mark.
// A trim walks the whole heap, so it runs only once enough has been freed, and not more
// often than once in `kGiveBackSpacing`: a busy host does not trim all the time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vantrel::game::host {

// Freed bytes worth a trim.
inline constexpr std::uint64_t kWorthGivingBack = 1024 * 1024;
inline constexpr std::chrono::seconds kGiveBackSpacing{2};

class MemoryGiveBack {
 public:
  using Clock = std::chrono::steady_clock;

  // Any thread: `bytes` were let go of; gives them back now when a trim is due.
  void freed(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // Any thread: trims when enough was freed since the last trim and the spacing allows.
  void give_back_if_due(Clock::time_point now = Clock::now());
  // When a trim held back by the spacing is due; nothing when none is owed.
  [[nodiscard]] std::optional<Clock::time_point> due_at() const;

 private:
  std::atomic<std::uint64_t> owed_{0};
  // When the last trim began, in nanoseconds of `Clock`; 0 before the first.
  std::atomic<std::int64_t> last_ns_{0};
  // One trim at a time: a second thread that finds it taken leaves the trim to it.
  std::mutex trimming_;
};

}  // namespace vantrel::game::host
