// Clients of host.sock: one JSON object per line each way. An accept thread hands each
// connection to the loop; per client a reader thread posts its request lines and a
// writer thread writes the lines queued for it. The client table belongs to the loop.
#pragma once

#include <atomic>
#include <cstdint>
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
// Clients connected at once; each has two threads and three descriptors of the host's.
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

// Registers the client under `id` and starts its reader and writer.
void accept_client(HostState& state, ClientId id, supervisor::unique_fd socket);

// Reads request lines (at most 1 MiB each) and posts each JSON object; other lines are
// logged and skipped. Posts `ClientGone` at its end.
void client_reader(HostSender post, ClientId id, supervisor::unique_fd socket);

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
