// Named threads whose bodies cannot take the process down: an exception that escapes a
// body is caught and kept as the thread's failure, for its owner to report in its own
// words. The handle can tell that a body has finished without joining it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "supervisor/threads/wakeup.hpp"

namespace vantrel::supervisor {

// The name Linux keeps for a thread: at most 15 bytes. A longer name keeps its first
// 15 bytes (fewer when that would split a UTF-8 sequence), so "minecraft-lifecycle"
// always shows as "minecraft-lifec". A zero byte ends the name.
[[nodiscard]] std::string linux_thread_name(std::string_view name);

struct ThreadOptions {
  std::string name;            // empty: the thread keeps the name it inherits
  std::size_t stack_size = 0;  // 0: the platform's default
};

// An exception escaped the thread's body; `message` is its what() text when it had one.
struct ThreadFailure {
  std::string message;
};

namespace detail {

// Why a body ended: nothing yet, its result, or a contained failure.
template <class T>
struct ThreadState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::atomic<bool> finished{false};
  // Written by the thread before `finished` is set; read by the owner after joining.
  std::optional<Value> value;
  std::optional<ThreadFailure> failure;
};

// Runs call(context) in a catch-all; returns the failure when an exception escaped.
[[nodiscard]] std::optional<ThreadFailure> run_contained(void (*call)(void*), void* context);

// Starts a native thread that names itself and then runs `body`. The error is the
// operating system's error text.
[[nodiscard]] std::expected<pthread_t, std::string> start_thread(const ThreadOptions& options,
                                                                 std::move_only_function<void()> body);

// Only spawn_thread makes handles.
struct ThreadKey {
  explicit ThreadKey() = default;
};

}  // namespace detail

// The owner's handle on one thread. It joins in its destructor unless it was joined or
// detached before, so a thread never outlives its owner by accident.
template <class T>
class ThreadHandle {
 public:
  using Result = std::expected<T, ThreadFailure>;

  ThreadHandle(ThreadHandle&& other) noexcept
      : state_(std::move(other.state_)), thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}
  ThreadHandle& operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
      wait_for_thread();
      state_ = std::move(other.state_);
      thread_ = other.thread_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { wait_for_thread(); }

  // True once the body has returned or failed; never blocks.
  [[nodiscard]] bool is_finished() const noexcept { return state_ && state_->finished.load(std::memory_order_acquire); }

  // Waits for the body and gives its result or its failure. Only once: a second call,
  // or a call after detach(), gives a failure saying so.
  [[nodiscard]] Result join() {
    if (!joinable_) return std::unexpected(ThreadFailure{"the thread was already joined or detached"});
    wait_for_thread();
    if (state_->failure) return std::unexpected(std::move(*state_->failure));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state_->value);
    }
  }

  // Lets the thread run on alone; whoever detaches says in a comment who ends it.
  void detach() {
    if (joinable_) {
      ::pthread_detach(thread_);
      joinable_ = false;
    }
  }

  ThreadHandle(detail::ThreadKey, std::shared_ptr<detail::ThreadState<T>> state, pthread_t thread)
      : state_(std::move(state)), thread_(thread), joinable_(true) {}

 private:
  void wait_for_thread() noexcept {
    if (joinable_) {
      ::pthread_join(thread_, nullptr);
      joinable_ = false;
    }
  }

  std::shared_ptr<detail::ThreadState<T>> state_;
  pthread_t thread_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `options.name` (cut to Linux's 15 bytes). The
// error is the operating system's error text when no thread could be made.
template <class F>
auto spawn_thread(ThreadOptions options, F&& body)
    -> std::expected<ThreadHandle<std::invoke_result_t<std::decay_t<F>&>>, std::string> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::ThreadState<T>>();
  auto run = [state, fn = std::forward<F>(body)]() mutable {
    auto call = [&] {
      if constexpr (std::is_void_v<T>) {
        fn();
        state->value.emplace();
      } else {
        state->value.emplace(fn());
      }
    };
    auto failure = detail::run_contained([](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
    if (failure) state->failure = std::move(failure);
    state->finished.store(true, std::memory_order_release);
    ring_wakeup();  // for whoever waits for is_finished()
  };
  auto thread = detail::start_thread(options, std::move_only_function<void()>(std::move(run)));
  if (!thread) return std::unexpected(std::move(thread.error()));
  return ThreadHandle<T>(detail::ThreadKey{}, std::move(state), *thread);
}

}  // namespace vantrel::supervisor
