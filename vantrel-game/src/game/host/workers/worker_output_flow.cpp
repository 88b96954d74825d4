#include "game/host/workers/worker_output_flow.hpp"

#include <utility>

namespace vantrel::game::host {

WorkerOutputFlow::WorkerOutputFlow(std::shared_ptr<FreedMemory> freed) : freed_(std::move(freed)) {}

bool WorkerOutputFlow::full() const {
  return lines_.load() >= kMostWaitingWorkerLines || bytes_.load() >= kMostWaitingWorkerBytes;
}

bool WorkerOutputFlow::half_empty() const {
  return lines_.load() <= kMostWaitingWorkerLines / 2 && bytes_.load() <= kMostWaitingWorkerBytes / 2;
}

void WorkerOutputFlow::wait_for_room() {
  if (!full()) return;
  std::unique_lock guard(lock_);
  reader_waits_.store(true);
  room_.wait(guard, [this] { return half_empty(); });
  reader_waits_.store(false);
}

void WorkerOutputFlow::line_posted(std::size_t bytes) {
  lines_.fetch_add(1);
  bytes_.fetch_add(bytes);
}

void WorkerOutputFlow::line_handled(std::size_t bytes) {
  bytes_.fetch_sub(bytes);
  lines_.fetch_sub(1);
  if (reader_waits_.load() && half_empty()) {
    // Under the lock: the reader is then either not yet asleep (and sees the counts) or
    // asleep (and is woken).
    std::lock_guard guard(lock_);
    room_.notify_one();
  }
  if (freed_) freed_->freed(bytes);
}

WorkerLineTicket::WorkerLineTicket(std::shared_ptr<WorkerOutputFlow> flow, std::size_t bytes)
    : flow_(std::move(flow)), bytes_(bytes) {
  if (flow_) flow_->line_posted(bytes_);
}

WorkerLineTicket::WorkerLineTicket(WorkerLineTicket&& other) noexcept
    : flow_(std::move(other.flow_)), bytes_(other.bytes_) {}

WorkerLineTicket& WorkerLineTicket::operator=(WorkerLineTicket&& other) noexcept {
  if (this != &other) {
    release();
    flow_ = std::move(other.flow_);
    bytes_ = other.bytes_;
  }
  return *this;
}

WorkerLineTicket::~WorkerLineTicket() { release(); }

void WorkerLineTicket::release() {
  if (auto flow = std::exchange(flow_, nullptr)) flow->line_handled(bytes_);
}

}  // namespace vantrel::game::host
