// The lines waiting to be written to host clients: one outbox per client, filled by the
// loop and emptied by the client's writer, and the console backlog, which keeps the
// console lines waiting in all of them within one limit of bytes for the whole host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "game/host/client_flow.hpp"

namespace vantrel::game::host {

// One outgoing line (compact JSON and a line feed), built once and shared by every
// outbox it is put in.
using OutgoingLine = std::shared_ptr<const std::string>;

// Bytes of console lines the host keeps for clients that have not read them yet, all
// clients together; past it the oldest go first.
inline constexpr std::uint64_t kConsoleBacklogBytes = 8 * 1024 * 1024;

// What the host keeps for one client that does not read, counted over every line not yet
// written to it. Past the soft bound its console lines give way, the oldest first, and a
// client that then reads nothing for `kClientReadPatience` is closed; past the hard bound
// it is closed at once. The hard bound is twice the largest event (an RCON reply of
// 16 MiB), and a line that comes while no more than the soft bound waits is always kept:
// a client that reads gets every event whole, however large.
inline constexpr std::uint64_t kClientSoftBound = 4 * 1024 * 1024;
inline constexpr std::uint64_t kClientHardBound = 32 * 1024 * 1024;
inline constexpr std::chrono::seconds kClientReadPatience{10};

class ClientOutbox {
 public:
  explicit ClientOutbox(std::shared_ptr<ClientFlow> flow);
  ClientOutbox(const ClientOutbox&) = delete;
  ClientOutbox& operator=(const ClientOutbox&) = delete;

  enum class Push {
    kept,
    // A console line with no room within the soft bound, even once this client's older
    // console lines have given way.
    skipped,
    // The writer has ended or the outbox is closed.
    refused,
    // Kept, it would take the client past the hard bound: the client is to be closed.
    past_limit,
  };
  // The loop. `serial` orders the lines of the whole host: each line put in outboxes has
  // a greater one than every line before it. Only a kept line is held.
  Push push(OutgoingLine line, std::uint64_t serial, bool console);
  // Lines waiting, not yet taken by the writer.
  [[nodiscard]] std::size_t waiting() const;
  // The serial of the oldest console line waiting here.
  [[nodiscard]] std::optional<std::uint64_t> oldest_console() const;
  // Drops the console line `serial` when it is the oldest console line waiting here.
  void drop_console(std::uint64_t serial);
  // No line comes any more; the writer ends once it has written what waits.
  void close();
  [[nodiscard]] bool closed() const;
  // The client is closed without being written what waits: that goes now, and no line is
  // taken any more. The bytes dropped.
  std::uint64_t abandon();

  // The writer: waits for lines and moves the oldest into `into`, as many as come to at
  // most `most` bytes (at least one). False when the outbox is closed and empty.
  [[nodiscard]] bool take(std::vector<OutgoingLine>& into, std::size_t most);
  // The writer has ended: what waits is dropped, and lines pushed from now on are refused.
  // The bytes of lines it dropped unsent.
  std::uint64_t writer_ended();

 private:
  struct Entry {
    OutgoingLine line;
    std::uint64_t serial = 0;
    bool console = false;
  };

  void forget_locked(const Entry& entry);
  // Drops every line waiting, with `mark` (a member guarded by the lock) set under the
  // lock. The bytes dropped.
  std::uint64_t empty_out(bool& mark);
  // Takes this client's oldest console line out of the queue.
  [[nodiscard]] OutgoingLine take_oldest_console_locked();

  std::shared_ptr<ClientFlow> flow_;
  mutable std::mutex lock_;  // guards every member below
  std::condition_variable ready_;
  std::deque<Entry> entries_;  // ascending serials
  // The serials of the console lines among `entries_`, ascending, and their bytes.
  std::deque<std::uint64_t> consoles_;
  std::uint64_t console_bytes_ = 0;
  bool closed_ = false;
  bool writer_gone_ = false;
};

// Loop-owned: numbers the lines put in outboxes and keeps the console lines still held by
// any outbox within `kConsoleBacklogBytes`, dropping the oldest first. A console line
// counts from its making until the last outbox or writer lets go of it, however many
// clients share it.
class ConsoleBacklog {
 public:
  explicit ConsoleBacklog(std::uint64_t limit = kConsoleBacklogBytes) : limit_(limit) {}

  [[nodiscard]] std::uint64_t next_serial() { return ++serial_; }
  // A console line that counts in the backlog while it lives.
  [[nodiscard]] OutgoingLine console_line(std::string text);
  // The outbox of a new client; forgotten once it is gone.
  void watch(const std::shared_ptr<ClientOutbox>& outbox);
  // Drops the oldest console lines waiting in outboxes until the backlog fits its limit
  // or none waits any more.
  void trim();
  // Bytes of console lines alive now.
  [[nodiscard]] std::uint64_t bytes() const { return alive_->load(); }

 private:
  std::uint64_t limit_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> alive_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::weak_ptr<ClientOutbox>> outboxes_;
};

}  // namespace vantrel::game::host
