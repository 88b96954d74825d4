// The lines waiting to be written to host clients: one outbox per client, filled by the
// loop and emptied by the client's writer, and the console backlog, which keeps the
// console lines waiting in all of them within one limit of bytes for the whole host.
// Console lines a client misses are counted per server, and the client is told how many
// before the next line it is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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

// The id of the server a console line comes from, shared by the lines of that server.
// Empty for a line that is no console line.
using ConsoleSource = std::shared_ptr<const std::string>;

// A line the writer has taken from an outbox: held until it is written whole.
struct TakenLine {
  OutgoingLine line;
  bool console = false;
};

// A client with this many lines waiting misses further console lines.
inline constexpr std::uint64_t kConsoleLineBacklog = 20'000;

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
    // console lines have given way, or one behind `kConsoleLineBacklog` lines.
    skipped,
    // The writer has ended or the outbox is closed.
    refused,
    // Kept, it would take the client past the hard bound: the client is to be closed.
    past_limit,
  };
  // The loop. `serial` orders the lines of the whole host: each line put in outboxes has
  // a greater one than every line before it. Only a kept line is held. `console` is the
  // server of a console line, which may be skipped or give way; a console line missed so
  // is counted for its server.
  Push push(OutgoingLine line, std::uint64_t serial, ConsoleSource console);
  // Lines waiting, not yet taken by the writer.
  [[nodiscard]] std::size_t waiting() const;
  // The serial of the oldest console line waiting here.
  [[nodiscard]] std::optional<std::uint64_t> oldest_console() const;
  // Drops the console line `serial` when it is the oldest console line waiting here.
  void drop_console(std::uint64_t serial);
  // No line comes any more; the writer ends once it has written what waits.
  void close();
  [[nodiscard]] bool closed() const;
  // The client is dropped without being written what waits: that goes now, and no line
  // is taken any more; the writer only ends the line it is in the middle of. The bytes
  // dropped.
  std::uint64_t abandon();
  [[nodiscard]] bool abandoned() const;

  // The writer: waits for lines and moves the oldest into `into`, as many as come to at
  // most `most` bytes (at least one). Before them, for each server some of whose console
  // lines the client missed since the last take, a console line of that server that says
  // how many. False when the outbox is closed and empty, or abandoned.
  [[nodiscard]] bool take(std::vector<TakenLine>& into, std::size_t most);
  // The writer has ended: what waits is dropped, and lines pushed from now on are refused.
  // The bytes of lines it dropped unsent.
  std::uint64_t writer_ended();

 private:
  struct Entry {
    OutgoingLine line;
    std::uint64_t serial = 0;
    ConsoleSource console;
  };

  void forget_locked(const Entry& entry);
  // Drops every line waiting, with `mark` (a member guarded by the lock) set under the
  // lock. The bytes dropped.
  std::uint64_t empty_out(bool& mark);
  // Takes this client's oldest console line out of the queue, counted as missed.
  [[nodiscard]] OutgoingLine take_oldest_console_locked();
  void count_missed_locked(const ConsoleSource& console);

  std::shared_ptr<ClientFlow> flow_;
  mutable std::mutex lock_;  // guards every member below
  std::condition_variable ready_;
  std::deque<Entry> entries_;  // ascending serials
  // The serials of the console lines among `entries_`, ascending, and their bytes.
  std::deque<std::uint64_t> consoles_;
  std::uint64_t console_bytes_ = 0;
  // Console lines missed since the writer last took lines, by server.
  std::map<ConsoleSource, std::uint64_t> missed_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool writer_gone_ = false;
};

// The console line that tells a client how many of a server's console lines it missed:
// "[Vantrel] 12,345 console lines were not shown here.", with its line feed.
[[nodiscard]] std::string missed_lines_notice(const std::string& server_id, std::uint64_t lines);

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
  // The source of the console lines of `server_id`, one for each server while its lines
  // wait anywhere.
  [[nodiscard]] ConsoleSource source(const std::string& server_id);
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
  std::map<std::string, ConsoleSource, std::less<>> sources_;
};

}  // namespace vantrel::game::host
