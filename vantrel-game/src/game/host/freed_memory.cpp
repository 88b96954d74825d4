#include "game/host/freed_memory.hpp"

#include <malloc.h>

namespace vantrel::game::host {

void give_back_freed_memory() { (void)::malloc_trim(0); }

void FreedMemory::freed(std::size_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  last_freed_.store(now.time_since_epoch().count());
  freed_.fetch_add(bytes);
}

std::optional<FreedMemory::Clock::time_point> FreedMemory::due_at() const {
  if (!owed()) return std::nullopt;
  return Clock::time_point(Clock::duration(last_freed_.load())) + kFreedMemoryQuiet;
}

bool FreedMemory::give_back_if_due(Clock::time_point now) {
  const auto due = due_at();
  if (!due || now < *due) return false;
  std::unique_lock guard(giving_back_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  // What is let go of from here on counts towards the next give-back.
  freed_.store(0);
  give_back_freed_memory();
  return true;
}

}  // namespace vantrel::game::host
