// A broadcast channel between threads: every item sent reaches each subscription that
// exists at that moment, and none made later. A subscription keeps at most `capacity`
// items; one that falls further behind loses its oldest items and learns how many on its
// next receive, then goes on with what is left. Sending never waits for a subscriber.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::supervisor {

namespace detail {

template <class T>
struct BroadcastQueue {
  std::deque<T> items;
  std::uint64_t lost = 0;  // items dropped since the last receive
  // Called (outside every lock) when an item arrives while the subscriber has not been
  // told about earlier ones; cleared again when a receive finds the queue empty, so a
  // busy sender costs one call per drain rather than one per item.
  std::function<void()> on_item;
  bool told = false;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex lock;  // guards `queues` and every queue's members
  std::vector<std::shared_ptr<BroadcastQueue<T>>> queues;
};

}  // namespace detail

enum class BroadcastStatus { item, lagged, empty };

template <class T>
struct BroadcastReceived {
  BroadcastStatus status = BroadcastStatus::empty;
  std::optional<T> item;   // with `item`
  std::uint64_t lost = 0;  // with `lagged`: how many of the oldest items were dropped
};

template <class T>
class BroadcastSubscription {
 public:
  BroadcastSubscription(std::shared_ptr<detail::BroadcastState<T>> state,
                        std::shared_ptr<detail::BroadcastQueue<T>> queue)
      : state_(std::move(state)), queue_(std::move(queue)) {}
  BroadcastSubscription(BroadcastSubscription&&) noexcept = default;
  BroadcastSubscription& operator=(BroadcastSubscription&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  BroadcastSubscription(const BroadcastSubscription&) = delete;
  BroadcastSubscription& operator=(const BroadcastSubscription&) = delete;
  ~BroadcastSubscription() { leave(); }

  // Without waiting: a loss report first when items were dropped, then the oldest item.
  [[nodiscard]] BroadcastReceived<T> try_receive() {
    std::lock_guard guard(state_->lock);
    if (queue_->lost > 0) return {BroadcastStatus::lagged, std::nullopt, std::exchange(queue_->lost, 0)};
    if (queue_->items.empty()) {
      queue_->told = false;
      return {};
    }
    BroadcastReceived<T> received{BroadcastStatus::item, std::move(queue_->items.front()), 0};
    queue_->items.pop_front();
    return received;
  }

  // Whether a receive would find something now. When not, the next item sent tells the
  // subscriber again.
  [[nodiscard]] bool ready() {
    std::lock_guard guard(state_->lock);
    if (queue_->lost > 0 || !queue_->items.empty()) return true;
    queue_->told = false;
    return false;
  }

 private:
  void leave() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    std::erase(state_->queues, queue_);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::BroadcastQueue<T>> queue_;
};

template <class T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(capacity, 1))) {}

  // Gives the item to every subscription there is; answers how many that was (0: the item
  // is dropped).
  std::size_t send(const T& item) {
    std::vector<std::function<void()>> to_tell;
    std::size_t receivers = 0;
    {
      std::lock_guard guard(state_->lock);
      receivers = state_->queues.size();
      for (const auto& queue : state_->queues) {
        queue->items.push_back(item);
        if (queue->items.size() > state_->capacity) {
          queue->items.pop_front();
          ++queue->lost;
        }
        if (!queue->told && queue->on_item) {
          queue->told = true;
          to_tell.push_back(queue->on_item);
        }
      }
    }
    for (const auto& tell : to_tell) tell();
    return receivers;
  }

  // A subscription that sees every item sent from now on. `on_item` is called on the
  // sending thread when an item arrives for a subscriber that has drained its queue
  // since it was last called; it must not block.
  [[nodiscard]] BroadcastSubscription<T> subscribe(std::function<void()> on_item = {}) {
    auto queue = std::make_shared<detail::BroadcastQueue<T>>();
    queue->on_item = std::move(on_item);
    {
      std::lock_guard guard(state_->lock);
      state_->queues.push_back(queue);
    }
    return BroadcastSubscription<T>(state_, std::move(queue));
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace vantrel::supervisor
