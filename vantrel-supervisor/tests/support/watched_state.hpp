// What a test peer notes on its own thread (connections, logins, the requests it took)
// and a test reads or waits for on another: one value under one lock, every change
// signalled to the waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel::supervisor::testing {

template <class State>
class WatchedState {
 public:
  // Applies `edit` to the state and wakes every wait.
  void change(auto&& edit) {
    {
      std::lock_guard guard(lock_);
      edit(state_);
    }
    changed_.notify_all();
  }

  // What `pick` takes from the state, as it is now.
  [[nodiscard]] auto read(auto&& pick) const {
    std::lock_guard guard(lock_);
    return pick(state_);
  }

  // Waits up to `limit` until `done` holds for the state; false when the time ran out.
  bool wait_for(std::chrono::milliseconds limit, auto&& done) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return done(state_); });
  }

 private:
  mutable std::mutex lock_;  // guards state_
  mutable std::condition_variable changed_;
  State state_{};
};

}  // namespace vantrel::supervisor::testing
