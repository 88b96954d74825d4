// Memory the host has let go of after a flood, given back to the system. The heap keeps
// pages freed in its middle for the process; without a give-back the host would keep the
// high mark of a flood (worker output relayed, clients that were owed much and left, a
// backlog written out) long after the flood is over. A give-back walks the whole heap, so
// it runs only once enough was let go of and the flood has stopped letting go: a busy
// host does not trim all the time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace vantrel::game::host {

// Gives memory freed in the middle of the heap back to the system now.
void give_back_freed_memory();

// Bytes let go of after which a give-back is owed.
inline constexpr std::size_t kFreedMemoryOwedAt = 1024 * 1024;
// How long nothing more must have been let go of before the give-back: a flood is over,
// not paused between two bursts whose pages it would take again at once.
inline constexpr std::chrono::seconds kFreedMemoryQuiet{1};

// What has been let go of since the last give-back. Anything may report what it let go
// of; the loop gives the memory back once enough is owed, the flood that let go of it is
// over and the loop has caught up with everything else.
class FreedMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // Any thread: `bytes` of what the host held are let go of at `now`.
  void freed(std::size_t bytes, Clock::time_point now = Clock::now());
  [[nodiscard]] bool owed() const { return freed_.load() >= kFreedMemoryOwedAt; }
  // When the owed give-back is due; nothing while none is owed.
  [[nodiscard]] std::optional<Clock::time_point> due_at() const;
  // Gives the memory back when it is owed and nothing was let go of for a while. True
  // when it did.
  bool give_back_if_due(Clock::time_point now = Clock::now());

 private:
  std::atomic<std::size_t> freed_{0};
  std::atomic<Clock::rep> last_freed_{0};  // in the clock's ticks
  // One give-back at a time: a second caller that finds it taken leaves it to the first.
  std::mutex giving_back_;
};

}  // namespace vantrel::game::host
