// The lines waiting to be written to host clients: one outbox per client, filled by the
// loop and emptied by the client's writer, and the console backlog, one log of the console
// lines for every client that each outbox reads at a place of its own. A console line is
// kept once however many clients follow it, within one limit of bytes for the whole host,
// so a client that reads nothing costs the host nothing per line its servers print.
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
#include <set>
#include <string>
#include <vector>

#include "game/host/clients/flow.hpp"

namespace vantrel::game::host {

// One outgoing line (compact JSON and a line feed), built once and shared by every
// outbox it is put in.
using OutgoingLine = std::shared_ptr<const std::string>;

// The id of the server a console line comes from, shared by the lines of that server.
using ConsoleSource = std::shared_ptr<const std::string>;

// A line the writer has taken from an outbox: held until it is written whole.
struct TakenLine {
  OutgoingLine line;
  bool console = false;
};

// What the host keeps for one client that does not read, counted over every line queued
// for it alone and not yet written (and the console lines its writer has taken). The
// console lines waiting for it give way, the oldest first, where they come to more than
// the soft bound; a client past the soft bound that reads nothing for
// `kClientReadPatience` is closed, and one past the hard bound is closed at once. The hard
// bound is twice the largest event (an RCON reply of 16 MiB), and a line that comes while
// no more than the soft bound waits is always kept: a client that reads gets every event
// whole, however large.
inline constexpr std::uint64_t kClientSoftBound = 4 * 1024 * 1024;
inline constexpr std::uint64_t kClientHardBound = 32 * 1024 * 1024;
inline constexpr std::chrono::seconds kClientReadPatience{10};

// Bytes of console lines the host keeps for clients that have not read them yet, all
// clients together; past it the oldest go first. No client is ever owed more of them.
inline constexpr std::uint64_t kConsoleBacklogBytes = kClientSoftBound;
// A client with this many lines waiting misses its oldest console lines.
inline constexpr std::uint64_t kConsoleLineBacklog = 20'000;

struct ConsoleLog;
class ClientOutbox;

// Loop-owned: numbers the lines put in outboxes and keeps the console lines that some
// client has still to be written, at most `limit` bytes of them, dropping the oldest
// first. A console line counts from its making until the log and every writer that took it
// have let go of it.
class ConsoleBacklog {
 public:
  explicit ConsoleBacklog(std::uint64_t limit = kConsoleBacklogBytes);

  [[nodiscard]] std::uint64_t next_serial() { return ++serial_; }
  // A console line that counts in the backlog while it lives.
  [[nodiscard]] OutgoingLine console_line(std::string text);
  // The source of the console lines of `server_id`, one for each server.
  [[nodiscard]] ConsoleSource source(const std::string& server_id);
  // The line of `source` is for every client whose outbox is open now; a writer waiting
  // for a line is woken. `serial` is greater than that of every line before it.
  void append(OutgoingLine line, std::uint64_t serial, ConsoleSource source);
  // Bytes of console lines alive now.
  [[nodiscard]] std::uint64_t bytes() const { return alive_->load(); }

 private:
  friend class ClientOutbox;

  std::uint64_t serial_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> alive_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ConsoleLog> log_;
  std::map<std::string, ConsoleSource, std::less<>> sources_;
};

class ClientOutbox : public std::enable_shared_from_this<ClientOutbox> {
 public:
  // The client gets `backlog`'s console lines from the next one appended.
  ClientOutbox(std::shared_ptr<ClientFlow> flow, const ConsoleBacklog& backlog);
  ~ClientOutbox();
  ClientOutbox(const ClientOutbox&) = delete;
  ClientOutbox& operator=(const ClientOutbox&) = delete;

  enum class Push {
    kept,
    // The writer has ended or the outbox is closed.
    refused,
    // Kept, it would take the client past the hard bound: the client is to be closed.
    past_limit,
    // Kept, it would take the client past the soft bound while it has read nothing for
    // `kClientReadPatience`: the client is to be closed.
    read_too_little,
  };
  // The loop: a line for this client. `serial` orders the lines of the whole host: each
  // line put in outboxes or the backlog has a greater one than every line before it. Only a
  // kept line is held.
  Push push(OutgoingLine line, std::uint64_t serial);
  // Lines waiting, not yet taken by the writer: the client's own and the console lines it
  // is still to get.
  [[nodiscard]] std::size_t waiting() const;
  // No line comes any more; the writer ends once it has written what waits, the console
  // lines appended until now included.
  void close();
  [[nodiscard]] bool closed() const;
  // The client is dropped without being written what waits: that goes now, and no line
  // is taken any more; the writer only ends the line it is in the middle of. The bytes of
  // its own lines dropped.
  std::uint64_t abandon();
  [[nodiscard]] bool abandoned() const;

  // The writer: waits for lines and moves the oldest into `into`, as many as come to at
  // most `most` bytes (at least one); the console lines it takes count as unsent from
  // here on. Before them, for each server some of whose console lines the client missed
  // since the last take, a console line of that server that says how many. False when
  // the outbox is closed and empty, or abandoned.
  [[nodiscard]] bool take(std::vector<TakenLine>& into, std::size_t most);
  // The writer has ended: what waits is dropped, and lines pushed from now on are refused.
  // The bytes of its own lines it dropped unsent.
  std::uint64_t writer_ended();

 private:
  friend class ConsoleBacklog;

  struct Entry {
    OutgoingLine line;
    std::uint64_t serial = 0;
  };
  // The console lines still for this client: from `begin` to `end` in the log's numbering.
  struct ConsoleView {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };

  // Under both locks: the console lines the client is still to get, its oldest given way
  // where more wait than the bounds allow.
  [[nodiscard]] ConsoleView console_view_locked() const;
  // Under both locks: the console lines before `begin` the client has not been written
  // are counted as missed, by server.
  void count_missed_locked(std::uint64_t begin);
  // Under both locks: the client gets no console line before `place`; lines no client
  // needs any more move to `released`.
  void move_place_locked(std::uint64_t place, std::vector<OutgoingLine>& released);
  // Under both locks: the client follows the log no more.
  void stop_following_locked(std::vector<OutgoingLine>& released);
  // Drops every line waiting, with `mark` (a member guarded by the lock) set under the
  // lock. The bytes of its own lines dropped.
  std::uint64_t empty_out(bool& mark);
  // The backlog: a console line came while the writer waited for one.
  void wake();

  std::shared_ptr<ClientFlow> flow_;
  std::shared_ptr<ConsoleLog> log_;
  mutable std::mutex lock_;  // guards every member below; taken before the log's lock
  std::condition_variable ready_;
  std::deque<Entry> entries_;  // the client's own lines, ascending serials
  // The log's next line for this client; no line from `console_end_` on is for it. Both
  // change under the log's lock too.
  std::multiset<std::uint64_t>::iterator place_;
  bool following_ = true;
  std::uint64_t console_end_ = UINT64_MAX;
  // By server, the console lines before `place_`: those the client was written or was
  // told it missed. Guarded by the log's lock too.
  std::map<ConsoleSource, std::uint64_t> counted_;
  // Console lines missed and not yet told, by server.
  std::map<ConsoleSource, std::uint64_t> missed_;
  // The writer waits for a console line and is on the log's list of writers to wake;
  // guarded by the log's lock.
  bool waits_for_console_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  bool writer_gone_ = false;
};

// The console line that tells a client how many of a server's console lines it missed:
// "[Vantrel] 12,345 console lines were not shown here.", with its line feed.
[[nodiscard]] std::string missed_lines_notice(const std::string& server_id, std::uint64_t lines);

}  // namespace vantrel::game::host
