// Clients of host.sock: one JSON object per line each way. An accept thread hands each
// connection to the loop; one reader thread posts the request lines of every client, and
// per client a writer thread writes the lines queued for it. The client table belongs to
// the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "game/host/clients/client_flow.hpp"
#include "game/host/clients/client_outbox.hpp"
#include "game/host/freed_memory.hpp"
#include "game/host/host_message.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host {

struct HostState;

// The longest request line, its line feed included.
inline constexpr std::size_t kLongestRequestLine = 1'048'576;
// Clients connected at once; each has a writer thread and three descriptors of the host's.
// A client that has gone counts until its writer has ended.
inline constexpr std::size_t kMostClients = 256;
// How long a client dropped for falling behind has to take the end of its last line and
// the line that says why.
inline constexpr std::chrono::seconds kFarewellPatience{5};

struct ClientRecord {
  // The lines waiting for the client's writer; closing it lets the writer end.
  std::shared_ptr<ClientOutbox> outbox;
  supervisor::unique_fd socket;
  bool observer = false;
  supervisor::ThreadHandle<void> writer;
};

using ClientTable = std::map<ClientId, ClientRecord>;

// What the loop and the reader thread share; defined beside the reader.
struct ClientReaderInbox;

// The loop's end of the reader thread: it hands the thread each new client's socket, and
// letting go of it ends the thread, which closes every socket it reads. An empty link (a
// loop that tests drive by hand) has no reader: what it is handed is closed.
class ClientReaderLink {
 public:
  ClientReaderLink() = default;
  explicit ClientReaderLink(std::shared_ptr<ClientReaderInbox> inbox);
  ClientReaderLink(ClientReaderLink&& other) noexcept = default;
  ClientReaderLink& operator=(ClientReaderLink&& other) noexcept;
  ClientReaderLink(const ClientReaderLink&) = delete;
  ClientReaderLink& operator=(const ClientReaderLink&) = delete;
  ~ClientReaderLink();

  // What asks the reader to look again at the client `id` that it holds back; it may be
  // called from any thread. Does nothing for an empty link.
  [[nodiscard]] std::function<void()> asker(ClientId id) const;
  // The reader reads `socket` from now on and posts what it reads under `id`, holding the
  // client back while `flow` says it is too far ahead of the host.
  void hand_over(ClientId id, supervisor::unique_fd socket, std::shared_ptr<ClientFlow> flow);

 private:
  void let_go();

  std::shared_ptr<ClientReaderInbox> inbox_;
};

[[nodiscard]] OutgoingLine event_line(const core::json::Value& event);

// A descriptor held back for the moment the process has no other: giving it up lets the
// accept take the connection that waits, so that it can be closed rather than left
// waiting for as long as the shortage lasts. Opened before other threads start, it has
// one of the lowest numbers, below any limit of open files the process reaches.
[[nodiscard]] supervisor::unique_fd open_reserve_descriptor();

// Accepts connections and posts each as `NewClient`, at most kMostAcceptsInFlight ahead of
// the loop; failures back off 200, 400, 800, then 1600 ms; out of descriptors, it spends
// `reserve` on turning the waiting connection away. Ends when a post fails or `ending` is
// raised.
void host_accept_loop(supervisor::unique_fd listening, supervisor::unique_fd reserve, std::string endpoint,
                      HostSender post, std::shared_ptr<std::atomic<bool>> ending);

// Starts the one thread that reads the clients' request lines (at most 1 MiB each) and
// posts each JSON object; other lines are logged and skipped. A client whose stream ends
// or fails is posted as `ClientGone`; one that brings a longer line is shut down both ways
// first. A client with 64 requests waiting for the loop or 1 MiB of lines other than
// console lines not yet written to it is not read until both are below half; meanwhile
// the end of its sending is still seen, and told to its writer. Console lines, which give
// way when too many wait, never hold a client back. The thread ends when a post fails or
// the link is let go. A thread that cannot start is fatal.
[[nodiscard]] std::expected<ClientReaderLink, std::string> start_client_reader(HostSender post);

// Registers the client under `id`, starts its writer and hands it to the reader; turns it
// away as busy while `kMostClients` are counted.
void accept_client(HostState& state, ClientId id, supervisor::unique_fd socket);

// Writes the queued lines in order until the outbox is closed and empty or a write fails.
// A client dropped for falling behind (by the loop past a bound, or by the writer once it
// has read nothing for `kClientReadPatience` while past the soft bound or after it has
// stopped sending) gets the end of the line it was in the middle of and then an `error`
// event "too_far_behind", as far as it takes them within `kFarewellPatience`; what else
// it was owed is let go at the drop. While the client reads nothing the writer sleeps
// until its socket or that moment wakes it. At the end the connection is shut down both
// ways (unless a write failed), the outbox drops what is left, and the memory let go of
// is given back when that is due.
void client_writer(std::shared_ptr<ClientOutbox> outbox, std::shared_ptr<ClientFlow> flow, supervisor::unique_fd socket,
                   std::shared_ptr<FreedMemory> memory);

// Queues the event for one client; a client the event takes past the hard bound, or past
// the soft bound after it has read nothing for `kClientReadPatience`, is dropped.
void send_event_to_client(HostState& state, ClientId id, const core::json::Value& event);
// Every client gets the event. A `server-log` event goes once into the console backlog,
// which every client reads from: a client with 20,000 lines waiting, or more console
// lines than the soft bound, misses its oldest console lines, and so do all clients once
// the host's backlog limit is reached. A client is told how many console lines of each
// server it missed before the next line it is written. A client the event takes past a
// bound is dropped as `send_event_to_client` drops it.
void broadcast_event(HostState& state, const core::json::Value& event);

[[nodiscard]] std::optional<ClientRecord> remove_client(ClientTable& clients, ClientId id);
// Closes the outbox; the writer writes what is queued and ends alone. The client counts
// against `kMostClients` until then.
void drop_client(HostState& state, ClientRecord record);
// Forgets the clients dropped earlier whose writers have ended.
void forget_ended_writers(HostState& state);

}  // namespace vantrel::game::host
