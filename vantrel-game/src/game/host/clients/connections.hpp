// Clients of host.sock: one JSON object per line each way. An accept thread hands each
// connection to the loop; one reader thread posts the request lines of every client
// (reader.hpp), and per client a writer thread writes the lines queued for it
// (writer.hpp). The client table belongs to the loop, which puts each event in the
// outboxes of the clients it is for.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "game/host/clients/event_line.hpp"
#include "game/host/clients/outbox.hpp"
#include "game/host/clients/reader.hpp"
#include "game/host/message.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host {

struct HostState;

// Clients connected at once; each has a writer thread and three descriptors of the host's.
// A client that has gone counts until its writer has ended.
inline constexpr std::size_t kMostClients = 256;

struct ClientRecord {
  // The lines waiting for the client's writer; closing it lets the writer end.
  std::shared_ptr<ClientOutbox> outbox;
  supervisor::unique_fd socket;
  bool observer = false;
  supervisor::ThreadHandle<void> writer;
};

using ClientTable = std::map<ClientId, ClientRecord>;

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

// Registers the client under `id`, starts its writer and hands it to the reader; turns it
// away as busy while `kMostClients` are counted.
void accept_client(HostState& state, ClientId id, supervisor::unique_fd socket);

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
