// Channels between threads: any number of senders, one receiver, bounded (a
// sender waits while the channel is full, which passes back-pressure on to
// whatever feeds the sender) or unbounded. The channel disconnects for the
// receiver once every sender is gone and nothing is left to take, and for
// senders once the receiver is gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::supervisor {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t bound) : bound(bound) {}

  const std::size_t bound;  // 0: unbounded
  std::mutex lock;          // guards every member below
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::atomic<std::size_t> queued{0};  // items.size(), also readable without the lock
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Threads asleep on either side; a wake-up is sent only when someone sleeps, which
  // keeps the common case (the other side busy) free of system calls. Waiting senders
  // are woken once half of a full channel has been taken, not for every item, so that
  // a sender that outpaces the receiver refills it in bursts instead of trading one
  // wake-up per item.
  std::size_t sleeping_receivers = 0;
  // A wake-up was sent to the sleeping receiver and it has not woken yet; items sent
  // meanwhile need no wake-up of their own.
  bool receiver_woken = false;
  std::size_t sleeping_senders = 0;
  // A waker asked the receiver to look again without sending anything; the next wait
  // ends at once and takes the request back.
  bool nudged = false;
};

}  // namespace detail

enum class ReceiveStatus { item, empty, disconnected };

enum class SendStatus { sent, full, disconnected };

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::empty;
  std::optional<T> item;  // present exactly when status is `item`
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard guard(state_->lock);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while a bounded channel is full. False (the item dropped) once the
  // receiver is gone, or for a sender that was reset.
  bool send(T item) {
    if (!state_) return false;
    std::unique_lock guard(state_->lock);
    while (state_->receiver_alive && state_->bound != 0 && state_->items.size() >= state_->bound) {
      ++state_->sleeping_senders;
      state_->writable.wait(guard);
      --state_->sleeping_senders;
    }
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->queued.store(state_->items.size(), std::memory_order_relaxed);
    wake_receiver_locked();
    return true;
  }

  // Sends every item of `items`, in order, under one lock for as many as fit: a bounded
  // channel takes what fits and the sender waits for room for the rest. False (the items
  // not yet sent dropped) once the receiver is gone. `items` is left empty.
  template <class Items>
  bool send_all(Items& items) {
    if (!state_) return false;
    auto next = items.begin();
    std::unique_lock guard(state_->lock);
    while (next != items.end()) {
      while (state_->receiver_alive && state_->bound != 0 && state_->items.size() >= state_->bound) {
        wake_receiver_locked();
        ++state_->sleeping_senders;
        state_->writable.wait(guard);
        --state_->sleeping_senders;
      }
      if (!state_->receiver_alive) break;
      const std::size_t room = state_->bound == 0 ? items.size()
                                                  : std::min<std::size_t>(state_->bound - state_->items.size(),
                                                                          static_cast<std::size_t>(items.end() - next));
      for (std::size_t i = 0; i < room && next != items.end(); ++i, ++next) state_->items.push_back(std::move(*next));
      state_->queued.store(state_->items.size(), std::memory_order_relaxed);
    }
    wake_receiver_locked();
    const bool all = next == items.end();
    guard.unlock();
    items.clear();
    return all;
  }

  // Never waits: a bounded channel that is full refuses the item (`full`), as
  // does one whose receiver is gone (`disconnected`) and a sender that was reset.
  SendStatus try_send(T item) {
    if (!state_) return SendStatus::disconnected;
    std::lock_guard guard(state_->lock);
    if (!state_->receiver_alive) return SendStatus::disconnected;
    if (state_->bound != 0 && state_->items.size() >= state_->bound) return SendStatus::full;
    state_->items.push_back(std::move(item));
    state_->queued.store(state_->items.size(), std::memory_order_relaxed);
    if (state_->sleeping_receivers > 0 && !state_->receiver_woken) {
      state_->receiver_woken = true;
      state_->readable.notify_one();
    }
    return SendStatus::sent;
  }

  // Whether the receiver is still there to take items (false for a reset sender); lets a
  // holder of a reply sender see that whoever waited for it has given up.
  [[nodiscard]] bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->receiver_alive;
  }

  // Lets go of the channel; the receiver sees it disconnect once every sender
  // has.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      if (--state_->senders == 0 && state_->sleeping_receivers > 0) state_->readable.notify_all();
    }
    state_.reset();
  }

 private:
  void wake_receiver_locked() {
    if (state_->sleeping_receivers > 0 && !state_->receiver_woken && !state_->items.empty()) {
      state_->receiver_woken = true;
      state_->readable.notify_one();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Wakes the receiver from its wait without an item, so that it looks at something besides
// the channel (the child's end, another channel) now rather than when its wait runs out.
// Not a sender: the channel still disconnects once every sender is gone.
template <class T>
class Waker {
 public:
  explicit Waker(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void wake() const {
    std::lock_guard guard(state_->lock);
    state_->nudged = true;
    if (state_->sleeping_receivers > 0) state_->readable.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Senders fail from now on; items still queued are dropped with the channel.
  ~Receiver() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->receiver_alive = false;
    if (state_->sleeping_senders > 0) state_->writable.notify_all();
  }

  // Without waiting.
  [[nodiscard]] Received<T> try_receive() {
    std::lock_guard guard(state_->lock);
    return take_locked();
  }

  // Waits until an item arrives, the channel disconnects, or `deadline` passes or a
  // waker wakes it (then the status is `empty`).
  [[nodiscard]] Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(state_->lock);
    wait_readable_locked(guard, deadline);
    return take_locked();
  }

  // As receive_until, but takes every item waiting, in order, onto the end of `into`;
  // the status is `item` when it took any. One lock for many items.
  [[nodiscard]] ReceiveStatus receive_all_until(std::chrono::steady_clock::time_point deadline, std::deque<T>& into) {
    std::unique_lock guard(state_->lock);
    wait_readable_locked(guard, deadline);
    if (state_->items.empty()) return state_->senders == 0 ? ReceiveStatus::disconnected : ReceiveStatus::empty;
    std::move(state_->items.begin(), state_->items.end(), std::back_inserter(into));
    state_->items.clear();
    state_->queued.store(0, std::memory_order_relaxed);
    if (state_->sleeping_senders > 0) state_->writable.notify_all();
    return ReceiveStatus::item;
  }

  [[nodiscard]] Waker<T> waker() const { return Waker<T>(state_); }

  // A hint, without the lock: false when nothing was waiting a moment ago.
  [[nodiscard]] bool has_items() const { return state_->queued.load(std::memory_order_relaxed) > 0; }

  // Waits until an item arrives or the channel disconnects.
  [[nodiscard]] Received<T> receive() {
    std::unique_lock guard(state_->lock);
    while (state_->items.empty() && state_->senders > 0) {
      ++state_->sleeping_receivers;
      state_->readable.wait(guard);
      --state_->sleeping_receivers;
      state_->receiver_woken = false;
    }
    return take_locked();
  }

 private:
  // Sleeps until an item waits, the channel disconnects, a waker wakes it, or `deadline`
  // passes.
  void wait_readable_locked(std::unique_lock<std::mutex>& guard, std::chrono::steady_clock::time_point deadline) {
    while (state_->items.empty() && state_->senders > 0 && !std::exchange(state_->nudged, false)) {
      ++state_->sleeping_receivers;
      // The greatest deadline means none: the wait ends only on news.
      const auto woke = deadline == std::chrono::steady_clock::time_point::max()
                            ? (state_->readable.wait(guard), std::cv_status::no_timeout)
                            : state_->readable.wait_until(guard, deadline);
      --state_->sleeping_receivers;
      state_->receiver_woken = false;
      if (woke == std::cv_status::timeout) return;
    }
  }

  Received<T> take_locked() {
    if (state_->items.empty()) {
      return {state_->senders == 0 ? ReceiveStatus::disconnected : ReceiveStatus::empty, std::nullopt};
    }
    Received<T> result{ReceiveStatus::item, std::move(state_->items.front())};
    state_->items.pop_front();
    state_->queued.store(state_->items.size(), std::memory_order_relaxed);
    if (state_->sleeping_senders > 0 && state_->items.size() <= state_->bound / 2) state_->writable.notify_all();
    return result;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel holding at most `bound` items; senders wait while it is full.
template <class T>
[[nodiscard]] Channel<T> make_bounded_channel(std::size_t bound) {
  auto state = std::make_shared<detail::ChannelState<T>>(bound == 0 ? 1 : bound);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

// A channel whose senders never wait.
template <class T>
[[nodiscard]] Channel<T> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vantrel::supervisor
