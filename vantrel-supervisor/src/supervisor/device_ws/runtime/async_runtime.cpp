#include "supervisor/device_ws/runtime/async_runtime.hpp"

#include <openssl/crypto.h>

#include "supervisor/thread.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

thread_local std::shared_ptr<RuntimeGate> runtime_gate_of_this_thread;

// What OpenSSL keeps for this thread (its error queue, its random generator) is let go here,
// before the thread is counted as ended, rather than by the thread's own end, which comes
// after: a shutdown that waited for the count then finds nothing of it still held.
void release_thread_state() { OPENSSL_thread_stop(); }

}  // namespace

void RuntimeGate::close() {
  std::deque<std::move_only_function<void()>> dropped;  // destroyed after the lock is let go
  {
    std::lock_guard guard(lock_);
    io_ = nullptr;
    dropped.swap(jobs_);
  }
  jobs_waiting_.notify_all();
}

void RuntimeGate::thread_started() {
  std::lock_guard guard(lock_);
  ++threads_;
}

void RuntimeGate::thread_ended() {
  {
    std::lock_guard guard(lock_);
    --threads_;
  }
  threads_changed_.notify_all();
}

bool RuntimeGate::wait_for_threads(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  return threads_changed_.wait_until(guard, deadline, [this] { return threads_ == 0; });
}

DeviceWsRuntime::DeviceWsRuntime()
    : io_(std::make_shared<boost::asio::io_context>()),
      work_(std::in_place, io_->get_executor()),
      gate_(std::make_shared<RuntimeGate>(*io_)) {}

std::expected<std::unique_ptr<DeviceWsRuntime>, std::string> DeviceWsRuntime::start(std::size_t worker_count) {
  std::unique_ptr<DeviceWsRuntime> runtime(new DeviceWsRuntime());
  for (std::size_t i = 0; i < worker_count; ++i) {
    runtime->gate_->thread_started();
    auto worker =
        spawn_thread(ThreadOptions{.name = "device-ws"}, [io = runtime->io_, gate = runtime->gate_]() mutable {
          runtime_gate_of_this_thread = gate;
          // A task that throws ends there; the scheduler goes on
          // with the others.
          for (;;) {
            try {
              io->run();
              break;
            } catch (...) {
            }
          }
          runtime_gate_of_this_thread.reset();
          io.reset();
          release_thread_state();
          gate->thread_ended();
        });
    if (!worker) {
      runtime->gate_->thread_ended();
      runtime->shut_down(std::chrono::milliseconds(1'000));
      return std::unexpected(std::move(worker.error()));
    }
    // The worker ends when the scheduler stops (shut_down); the gate counts it until then.
    worker->detach();
  }
  return runtime;
}

DeviceWsRuntime::~DeviceWsRuntime() { shut_down(std::chrono::milliseconds(1'000)); }

void DeviceWsRuntime::shut_down(std::chrono::milliseconds limit) {
  if (!io_) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  gate_->close();
  work_.reset();
  io_->stop();
  gate_->wait_for_threads(deadline);
  // When the workers have returned this is the last reference: the scheduler goes, and
  // with it every task that was still waiting (their sockets close). A worker still busy
  // after the limit keeps it until it returns.
  io_.reset();
}

std::expected<void, std::string> RuntimeGate::run_blocking(std::move_only_function<void()> job) {
  std::move_only_function<void()> refused;  // destroyed after the lock is let go
  std::unique_lock guard(lock_);
  if (io_ == nullptr) return std::unexpected(std::string("the runtime has shut down"));
  jobs_.push_back(std::move(job));
  if (idle_blocking_threads_ >= jobs_.size() || blocking_threads_ >= blocking_thread_limit) {
    jobs_waiting_.notify_one();
    return {};
  }
  // Counted before it starts, so that a shutdown waits for it.
  ++threads_;
  ++blocking_threads_;
  auto thread = spawn_thread(ThreadOptions{.name = "device-ws-job"},
                             [gate = shared_from_this()] { gate->run_blocking_thread(); });
  if (thread) {
    // A blocking thread ends by itself once the pool closes; it holds the gate and weak
    // references only, so it may outlive the runtime that started it.
    thread->detach();
    return {};
  }
  --threads_;
  --blocking_threads_;
  if (blocking_threads_ > 0) return {};  // a running thread takes the job in its turn
  refused = std::move(jobs_.back());
  jobs_.pop_back();
  guard.unlock();
  threads_changed_.notify_all();
  return std::unexpected(std::move(thread.error()));
}

void RuntimeGate::run_blocking_thread() {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_blocking_threads_;
    jobs_waiting_.wait(guard, [this] { return io_ == nullptr || !jobs_.empty(); });
    --idle_blocking_threads_;
    if (jobs_.empty()) break;  // closed
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    job();
    job = nullptr;
    guard.lock();
  }
  guard.unlock();
  release_thread_state();
  guard.lock();
  --blocking_threads_;
  --threads_;
  guard.unlock();
  threads_changed_.notify_all();
}

namespace detail {

std::shared_ptr<RuntimeGate> current_runtime_gate() { return runtime_gate_of_this_thread; }

}  // namespace detail

}  // namespace vantrel::supervisor::device_ws
