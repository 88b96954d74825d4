#include "supervisor/threads/wakeup.hpp"

#include <condition_variable>
#include <mutex>

namespace vantrel::supervisor {
namespace {

struct WakeupBell {
  std::mutex lock;  // guards nothing but the sleep: a ring after a look cannot be missed
  std::condition_variable rung;
};

// Never destroyed: threads that run alone may still ring while the process exits.
WakeupBell& wakeup_bell() {
  static WakeupBell* const instance = new WakeupBell;
  return *instance;
}

}  // namespace

void ring_wakeup() {
  WakeupBell& b = wakeup_bell();
  // Taking the lock orders this ring after any sleeper's look at its flags: the sleeper
  // either saw the flag, or is already waiting and gets the notification.
  { std::lock_guard guard(b.lock); }
  b.rung.notify_all();
}

void raise_and_ring(std::atomic<bool>& flag) {
  flag.store(true);
  ring_wakeup();
}

bool wait_for_wakeup(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  WakeupBell& b = wakeup_bell();
  std::unique_lock guard(b.lock);
  return b.rung.wait_until(guard, deadline, done);
}

}  // namespace vantrel::supervisor
