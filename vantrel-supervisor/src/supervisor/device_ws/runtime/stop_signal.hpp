// The one-shot signal with which a stop reaches the public listener. Firing it, or
// dropping the sending end, completes it once; the listener waits for it beside its
// accepts.
#pragma once

#include <memory>
#include <mutex>

#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/runtime/wake_signal.hpp"

namespace vantrel::supervisor::device_ws {

namespace detail {
struct StopSignalState {
  std::mutex lock;  // guards the members below
  bool fired = false;
  std::weak_ptr<WakeSignal> waiter;
};
}  // namespace detail

class StopSignalReceiver {
 public:
  explicit StopSignalReceiver(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {}
  // Called on the waiting task's strand: `waiter` is woken when the signal fires.
  void watch(const std::shared_ptr<WakeSignal>& waiter) {
    std::lock_guard guard(state_->lock);
    state_->waiter = waiter;
  }
  [[nodiscard]] bool fired() const {
    std::lock_guard guard(state_->lock);
    return state_->fired;
  }

 private:
  std::shared_ptr<detail::StopSignalState> state_;
};

class StopSignalSender {
 public:
  StopSignalSender(std::shared_ptr<detail::StopSignalState> state, std::shared_ptr<RuntimeGate> gate)
      : state_(std::move(state)), gate_(std::move(gate)) {}
  StopSignalSender(StopSignalSender&&) noexcept = default;
  StopSignalSender& operator=(StopSignalSender&&) = delete;
  ~StopSignalSender() { fire(); }

  void fire() {
    if (!state_) return;
    std::weak_ptr<WakeSignal> waiter;
    {
      std::lock_guard guard(state_->lock);
      if (state_->fired) return;
      state_->fired = true;
      waiter = state_->waiter;
    }
    gate_->post(notify_from_outside(std::move(waiter)));
  }

 private:
  std::shared_ptr<detail::StopSignalState> state_;
  std::shared_ptr<RuntimeGate> gate_;
};

struct StopSignal {
  StopSignalSender sender;
  StopSignalReceiver receiver;
};

[[nodiscard]] inline StopSignal make_stop_signal(std::shared_ptr<RuntimeGate> gate) {
  auto state = std::make_shared<detail::StopSignalState>();
  return StopSignal{StopSignalSender(state, std::move(gate)), StopSignalReceiver(state)};
}

}  // namespace vantrel::supervisor::device_ws
