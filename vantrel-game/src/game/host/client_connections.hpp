// Clients of host.sock: one JSON object per line each way. An accept thread hands each
// connection to the loop; one reader thread posts the request lines of every client, and
// per client a writer thread writes the lines queued for it. The client table belongs to
// the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "game/host/host_message.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host {

struct HostState;

// The longest request line, its line feed included.
inline constexpr std::size_t kLongestRequestLine = 1'048'576;
// A client with this many lines waiting misses further broadcast console lines.
inline constexpr std::uint64_t kConsoleLineBacklog = 20'000;
// Clients connected at once; each has a writer thread and three descriptors of the host's.
inline constexpr std::size_t kMostClients = 256;

// One outgoing line (compact JSON and a line feed), built once and shared by every queue
// it is put in.
using OutgoingLine = std::shared_ptr<const std::string>;

struct ClientRecord {
  supervisor::Sender<OutgoingLine> queue;
  // Lines queued and not yet taken by the writer; the loop adds, the writer takes away.
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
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

  // The reader reads `socket` from now on and posts what it reads under `id`.
  void hand_over(ClientId id, supervisor::unique_fd socket);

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

// Accepts connections and posts each as `NewClient`; failures back off 200, 400, 800,
// then 1600 ms; out of descriptors, it spends `reserve` on turning the waiting connection
// away. Ends when a post fails or `ending` is raised.
void host_accept_loop(supervisor::unique_fd listening, supervisor::unique_fd reserve, std::string endpoint,
                      HostSender post, std::shared_ptr<std::atomic<bool>> ending);

// Starts the one thread that reads the clients' request lines (at most 1 MiB each) and
// posts each JSON object; other lines are logged and skipped. A client whose stream ends,
// fails or brings a longer line is closed and posted as `ClientGone`. The thread ends when
// a post fails or the link is let go. A thread that cannot start is fatal.
[[nodiscard]] std::expected<ClientReaderLink, std::string> start_client_reader(HostSender post);

// Registers the client under `id`, starts its writer and hands it to the reader.
void accept_client(HostState& state, ClientId id, supervisor::unique_fd socket);

// Writes the queued lines in order until the queue is closed and empty or a write fails.
void client_writer(supervisor::Receiver<OutgoingLine> queue, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                   supervisor::unique_fd socket);

void send_event_to_client(HostState& state, ClientId id, const core::json::Value& event);
// Every client gets the event, except that a client with 20,000 or more lines waiting
// misses a `server-log` event.
void broadcast_event(HostState& state, const core::json::Value& event);

[[nodiscard]] std::optional<ClientRecord> remove_client(ClientTable& clients, ClientId id);
// Closes the queue and the socket; the writer drains what is queued and ends alone.
void drop_client(ClientRecord record);

}  // namespace vantrel::game::host
