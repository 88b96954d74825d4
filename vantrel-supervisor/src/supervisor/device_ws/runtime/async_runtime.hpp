// The device WebSocket server's own asynchronous runtime: an Asio scheduler run by a
// fixed number of worker threads, and a bounded pool of blocking threads for work that may
// wait (a console command, a request to the web service); jobs beyond the pool's threads
// wait their turn in order. Shutting it down stops the scheduler and drops every task where it
// stands; blocking jobs still running are not waited for beyond the shutdown's limit and
// finish on their own, holding nothing of the runtime but a gate that has closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "supervisor/device_ws/runtime/wake_signal.hpp"

namespace vantrel::supervisor::device_ws {

// The most blocking threads one runtime runs at a time.
inline constexpr std::size_t blocking_thread_limit = 8;

// The one way into a runtime from threads that are not its own. While open, a closure
// posted here runs on a worker thread; once the runtime shuts down, posting answers false
// and the closure is dropped on the caller's thread, so it must hold nothing of Asio's
// (a weak reference to a signal is fine). It also counts the runtime's threads so that
// the shutdown can wait for them, and holds the blocking pool.
class RuntimeGate : public std::enable_shared_from_this<RuntimeGate> {
 public:
  explicit RuntimeGate(boost::asio::io_context& io) : io_(&io) {}

  template <class F>
  bool post(F&& closure) {
    std::lock_guard guard(lock_);
    if (io_ == nullptr) return false;
    boost::asio::post(io_->get_executor(), std::forward<F>(closure));
    return true;
  }

  // Closes the gate and the blocking pool: jobs that have not started are dropped, those
  // running finish on their own.
  void close();
  void thread_started();
  void thread_ended();
  // True when every counted thread ended before `deadline`.
  bool wait_for_threads(std::chrono::steady_clock::time_point deadline);

  // Queues `job` for the blocking pool, starting a thread for it while fewer than the
  // limit run and none is idle. The error is the system's text when no thread runs and
  // none could be started, or the closed pool's.
  [[nodiscard]] std::expected<void, std::string> run_blocking(std::move_only_function<void()> job);

 private:
  void run_blocking_thread();

  std::mutex lock_;  // guards every member below
  std::condition_variable threads_changed_;
  std::condition_variable jobs_waiting_;
  boost::asio::io_context* io_;
  std::size_t threads_ = 0;
  std::deque<std::move_only_function<void()>> jobs_;  // oldest first
  std::size_t blocking_threads_ = 0;
  std::size_t idle_blocking_threads_ = 0;
};

class DeviceWsRuntime {
 public:
  // Starts `worker_count` threads running the scheduler. The error is the system's text
  // when a thread cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<DeviceWsRuntime>, std::string> start(std::size_t worker_count);

  DeviceWsRuntime(const DeviceWsRuntime&) = delete;
  DeviceWsRuntime& operator=(const DeviceWsRuntime&) = delete;
  ~DeviceWsRuntime();

  [[nodiscard]] boost::asio::io_context& io() { return *io_; }
  [[nodiscard]] const std::shared_ptr<RuntimeGate>& gate() const { return gate_; }

  // Stops the scheduler, waits at most `limit` for the worker and blocking threads, and
  // drops every task. Only the first call does anything.
  void shut_down(std::chrono::milliseconds limit);

 private:
  DeviceWsRuntime();

  // Shared with the worker threads, so that one still running after the limit keeps the
  // scheduler alive until it returns.
  std::shared_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<RuntimeGate> gate_;
};

// Why a blocking job gave no value.
struct BlockingJobFailure {
  enum class Kind {
    no_runtime,  // not called from a task of the server
    no_thread,   // no thread could be started for it
    failed,      // the job threw
  };
  Kind kind = Kind::failed;
  std::string text;
};

namespace detail {

// The gate of the runtime whose worker thread this is; null on any other thread.
[[nodiscard]] std::shared_ptr<RuntimeGate> current_runtime_gate();

template <class T>
struct BlockingJobOutcome {
  std::mutex lock;  // guards the members below
  bool done = false;
  std::optional<T> value;
  std::string failure;
};

}  // namespace detail

// Runs `job` on the blocking pool of the runtime whose task calls it and waits for it
// without holding a worker thread. The job must hold nothing of Asio's: it may outlive the
// runtime, and is then left to end on its own Pass it as a named value: GCC 12 destroys a
// temporary of a co_await expression a second time when the waiting frame is dropped.
// The calling task must run on a strand, as every task of the server does: the job's end
// reaches it through a `WakeSignal` on the task's own executor, and without a strand a
// second worker thread can deliver that wake-up while the task is still arming its wait,
// so the task never resumes.
template <class T>
boost::asio::awaitable<std::expected<T, BlockingJobFailure>> device_ws_spawn_task(std::move_only_function<T()> job) {
  auto gate = detail::current_runtime_gate();
  if (!gate) co_return std::unexpected(BlockingJobFailure{BlockingJobFailure::Kind::no_runtime, "no runtime"});
  auto wake = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
  auto outcome = std::make_shared<detail::BlockingJobOutcome<T>>();
  auto body = [job = std::move(job), outcome, gate, weak = std::weak_ptr<WakeSignal>(wake)]() mutable {
    std::optional<T> value;
    std::string failure;
    try {
      value.emplace(job());
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "the job failed";
    }
    {
      std::lock_guard guard(outcome->lock);
      outcome->value = std::move(value);
      outcome->failure = std::move(failure);
      outcome->done = true;
    }
    gate->post(notify_from_outside(weak));
  };
  if (auto started = gate->run_blocking(std::move(body)); !started) {
    co_return std::unexpected(BlockingJobFailure{BlockingJobFailure::Kind::no_thread, std::move(started.error())});
  }
  for (;;) {
    {
      std::lock_guard guard(outcome->lock);
      if (outcome->done) break;
    }
    co_await wake->wait();
  }
  std::lock_guard guard(outcome->lock);
  if (outcome->value) co_return std::move(*outcome->value);
  co_return std::unexpected(BlockingJobFailure{BlockingJobFailure::Kind::failed, outcome->failure});
}

}  // namespace vantrel::supervisor::device_ws
