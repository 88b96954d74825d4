#include "game/host/freed_memory.hpp"

#include <malloc.h>

namespace vantrel::game::host {

void give_back_freed_memory() { (void)::malloc_trim(0); }

void FreedMemory::freed(std::size_t bytes, Clock::time_point now) {
  last_freed_.store(now.time_since_epoch().count());
  freed_.fetch_add(bytes);
}

bool FreedMemory::give_back_if_due(Clock::time_point now) {
  if (!owed() || now - Clock::time_point(Clock::duration(last_freed_.load())) < kFreedMemoryQuiet) return false;
  freed_.store(0);
  give_back_freed_memory();
  return true;
}

}  // namespace vantrel::game::host
