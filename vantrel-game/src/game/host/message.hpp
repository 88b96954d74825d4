// The messages every other host thread posts to the one loop thread that owns
// the host's state; nothing else crosses between them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "game/host/backup/settings.hpp"
#include "game/host/clients/accept_pace.hpp"
#include "game/host/clients/flow.hpp"
#include "game/host/consoles/backend.hpp"
#include "game/host/device_link/device_link_record.hpp"
#include "game/host/device_link/server_hosting.hpp"
#include "game/host/event_sink.hpp"
#include "game/host/workers/worker_output_flow.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// The application that started the host with --parent has ended.
struct ParentGone {};

// The computer is shutting down (logind said so on the system bus).
struct SystemShutdown {};

// One request object a client sent.
struct ClientRequest {
  core::json::Value request;
  ClientId client = 0;
  // Counts the request as waiting for the loop until the message is handled.
  RequestTicket ticket;
  // A key that the request's line gave twice: the request is refused, not handled.
  std::optional<std::string> repeated_key;
};

// The client's reader has ended.
struct ClientGone {
  ClientId client = 0;
};

// One event object from a worker's output.
struct WorkerLine {
  std::string server_id;
  core::json::Value event;
  std::uint64_t worker_token = 0;
  // Counts the line as waiting for the loop until the message is handled.
  WorkerLineTicket ticket;
};

// The end of a worker's output.
struct WorkerExit {
  std::string server_id;
  std::uint64_t worker_token = 0;
};

// What a collected worker left of its process tree has been ended (or outlasted the kill
// passes, as the log says).
struct WorkerTreeEnded {
  std::string server_id;
  std::uint64_t worker_token = 0;
};

// A connection accepted on host.sock.
struct NewClient {
  explicit NewClient(supervisor::unique_fd socket, AcceptTicket accepted = {})
      : socket(std::move(socket)), accepted(std::move(accepted)) {}

  supervisor::unique_fd socket;
  AcceptTicket accepted;  // lets the accept go on once the loop has taken the connection
};

// A restore job put the server's world back: the request that waited for it goes on.
// `command` is "restore" for a plain restore, else the start that asked for it.
struct RestoreResult {
  ClientId client = 0;
  std::string server_id;
  std::string command;
  core::json::Value request;
  std::optional<host_backup::BackupSettings> backup;
};

// An event for every client.
struct Broadcast {
  core::json::Value event;
};

// A reply for one client (delivered like `ClientEvent`).
struct ClientReply {
  core::json::Value event;
  ClientId client = 0;
};

// A console command typed in a browser, with where its one reply goes.
struct DeviceConsoleCommand {
  std::string server_id;
  std::string command;
  host_consoles::ConsoleReplySender reply;
};

// A restore job ended in any way but its continuation.
struct RestoreFinished {
  std::string server_id;
};

// What the web service said about who hosts a server.
struct HostingAnswer {
  std::string server_id;
  ServerHosting hosting;
};

// The end of one device link attempt: the new link, or why there is none.
using LinkOutcome = std::expected<DeviceLink, std::string>;
struct LinkResult {
  LinkOutcome outcome;
};

using HostMessage = std::variant<ParentGone, ClientRequest, ClientGone, WorkerLine, WorkerExit, NewClient, ClientEvent,
                                 RestoreResult, Broadcast, ClientReply, DeviceConsoleCommand, LinkResult,
                                 RestoreFinished, HostingAnswer, SystemShutdown, WorkerTreeEnded>;

using HostSender = supervisor::Sender<HostMessage>;

}  // namespace vantrel::game::host
