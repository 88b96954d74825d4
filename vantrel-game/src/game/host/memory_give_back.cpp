#include "game/host/memory_give_back.hpp"

#include <malloc.h>

namespace vantrel::game::host {
namespace {

std::int64_t clock_ns(MemoryGiveBack::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void MemoryGiveBack::freed(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  owed_.fetch_add(bytes);
  give_back_if_due(now);
}

void MemoryGiveBack::give_back_if_due(Clock::time_point now) {
  if (owed_.load() < kWorthGivingBack) return;
  std::unique_lock guard(trimming_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  const std::int64_t at = clock_ns(now);
  const std::int64_t last = last_ns_.load();
  if (last != 0 && at - last < std::chrono::nanoseconds(kGiveBackSpacing).count()) return;
  last_ns_.store(at);
  // What is freed from here on counts towards the next trim.
  owed_.store(0);
  (void)::malloc_trim(0);
}

std::optional<MemoryGiveBack::Clock::time_point> MemoryGiveBack::due_at() const {
  if (owed_.load() < kWorthGivingBack) return std::nullopt;
  const std::int64_t last = last_ns_.load();
  return Clock::time_point(std::chrono::nanoseconds(last)) + kGiveBackSpacing;
}

}  // namespace vantrel::game::host
