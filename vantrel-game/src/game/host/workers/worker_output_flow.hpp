// How far a worker's output reader is ahead of the host loop: the event lines it has
// posted that the loop has not yet handled. The reader posts no further line while they
// reach a bound (lines or bytes) and goes on once the loop has handled half of them;
// meanwhile the worker's output waits in its pipe, the worker waits on its writes and its
// game on its own, as on a terminal nobody reads. Nothing the worker wrote is dropped or
// reordered, and what waits in the host stays within the bound however fast it prints.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "game/host/freed_memory.hpp"

namespace vantrel::game::host {

// Event lines of one worker waiting for the loop at which its reader stops.
inline constexpr std::size_t kMostWaitingWorkerLines = 1024;
// Bytes of those lines (as the worker wrote them) at which its reader stops.
inline constexpr std::size_t kMostWaitingWorkerBytes = 1024 * 1024;

class WorkerOutputFlow {
 public:
  // `freed` learns of the bytes of every line handled.
  explicit WorkerOutputFlow(std::shared_ptr<FreedMemory> freed = nullptr);
  WorkerOutputFlow(const WorkerOutputFlow&) = delete;
  WorkerOutputFlow& operator=(const WorkerOutputFlow&) = delete;

  // True while the lines waiting reach either bound: the reader is to wait.
  [[nodiscard]] bool full() const;
  // The reader, before it posts a line: waits while the lines waiting reach either bound,
  // until the loop has handled half of them.
  void wait_for_room();
  // A line of `bytes` posted; handled (or dropped with its message).
  void line_posted(std::size_t bytes);
  void line_handled(std::size_t bytes);

  [[nodiscard]] std::size_t waiting_lines() const { return lines_.load(); }
  [[nodiscard]] std::size_t waiting_bytes() const { return bytes_.load(); }

 private:
  [[nodiscard]] bool half_empty() const;

  std::shared_ptr<FreedMemory> freed_;
  std::atomic<std::size_t> lines_{0};
  std::atomic<std::size_t> bytes_{0};
  // Set while the reader waits; the loop wakes it only then. Every access is sequentially
  // consistent, so a count that falls as the reader begins to wait is either seen by the
  // reader or sees the reader waiting.
  std::atomic<bool> reader_waits_{false};
  std::mutex lock_;  // taken to wait and to wake; guards no member (all are atomic)
  std::condition_variable room_;
};

// One worker line on its way to the loop: it counts as waiting from the reader's post
// until the message that carries it is handled or dropped.
class WorkerLineTicket {
 public:
  WorkerLineTicket() = default;
  WorkerLineTicket(std::shared_ptr<WorkerOutputFlow> flow, std::size_t bytes);
  WorkerLineTicket(WorkerLineTicket&& other) noexcept;
  WorkerLineTicket& operator=(WorkerLineTicket&& other) noexcept;
  WorkerLineTicket(const WorkerLineTicket&) = delete;
  WorkerLineTicket& operator=(const WorkerLineTicket&) = delete;
  ~WorkerLineTicket();

 private:
  void release();

  std::shared_ptr<WorkerOutputFlow> flow_;
  std::size_t bytes_ = 0;
};

}  // namespace vantrel::game::host
