// A wake-up for one task: the task waits (until a deadline, or without one) and anything
// running on the same strand wakes it. A wake-up given while the task is not waiting is
// kept for its next wait. Every use must be on the strand the signal was made with;
// another thread reaches it through `notify_from_outside`.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::supervisor::device_ws {

class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& strand) : timer_(strand) {}

  [[nodiscard]] boost::asio::any_io_executor executor() { return timer_.get_executor(); }

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Returns at the deadline or at a wake-up, whichever comes first.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!pending_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

  boost::asio::awaitable<void> wait() { return wait_until(std::chrono::steady_clock::time_point::max()); }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

// For a closure run on any thread of the runtime: wakes the signal on its own strand
// when it still exists. Holds only a weak reference, so it may be dropped anywhere.
inline auto notify_from_outside(std::weak_ptr<WakeSignal> signal) {
  return [signal = std::move(signal)] {
    if (auto alive = signal.lock()) {
      boost::asio::dispatch(alive->executor(), [alive] { alive->notify(); });
    }
  };
}

}  // namespace vantrel::supervisor::device_ws
