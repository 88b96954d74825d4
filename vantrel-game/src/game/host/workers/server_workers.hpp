// Every server the host runs has a worker of its own: a `vantrel-game supervise` child
// that the host greets with `hello` and feeds request lines, one per line on its
// standard input. Writes never block the loop: a worker's input is a non-blocking pipe
// with at most 4 MiB of lines waiting for it, in order; a line that would pass that is
// refused, except a stop, which always has room.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

// The most bytes of lines that wait for one worker (a stop may go past it).
inline constexpr std::size_t kMostUnwrittenWorkerInput = 4 * 1024 * 1024;

// What the sender of a request is told when its line does not fit.
inline constexpr std::string_view kWorkerBusyMessage =
    "This server is not taking commands this fast. Try again in a moment.";

enum class WorkerWrite {
  written,  // queued; it goes out as the pipe takes it
  busy,     // refused: the worker has not taken enough of what waits for it
  closed,   // nothing written: no worker, its input closed, or the write failed
};

// After the admission checks: relays the request to the server's worker, or spawns one.
// Answers the client only on failure.
void start_server_worker(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                         core::json::Value request, std::optional<host_backup::BackupSettings> backup);

// One request line for the server's worker (a `stop` marks the server stopping first,
// and once written is owed its answer).
WorkerWrite send_worker_command(HostState& state, const std::string& server_id, const core::json::Value& request);

// Queues the value as one compact line and writes what the pipe takes now. A line that
// would leave more than 4 MiB waiting is refused, unless it is a stop: over the limit a
// stop is queued when no other stop waits (one that waits already does its work). A
// failed write closes the input and logs the system's reason, which the record keeps
// unless the worker was told to stop (it may end before it reads what follows).
WorkerWrite write_line_to_worker(const std::string& server_id, ServerRecord& record, const core::json::Value& value);

// {"event":"error","serverId","code":"busy","message"} for a request the worker had no
// room for, to its sender, with the request's `reqId` when it had one.
void refuse_for_busy_worker(HostState& state, ClientId client, const std::string& server_id,
                            const core::json::Value& request);

// {"event":"console-response","serverId","response":"The server is not running."}, with
// the request's `reqId` when it had one: what a console command that no worker will
// answer is told.
[[nodiscard]] core::json::Value console_not_running(const std::string& server_id,
                                                    const std::optional<core::json::Value>& req_id);

// Keeps `client` among the senders of stops the record's worker was handed (once), and
// lets go of those no longer connected, so that they are bounded by the clients.
void note_stop_sender(const HostState& state, ServerRecord& record, ClientId client);

// Sends `answer` (a `server-stopped`) to each sender of a stop that the record's worker
// was handed, and forgets them: their stops are answered.
void answer_stop_senders(HostState& state, ServerRecord& record, const core::json::Value& answer);

// Whether the record's worker was handed a stop that no report of its end has followed
// yet: the server is on its way down, and a start waits for it.
[[nodiscard]] bool server_stopping(const ServerRecord& record);

// Writes what waits for each worker, as far as its pipe takes it.
void flush_worker_inputs(HostState& state);

// Marks the server closing and closes its worker's input (once the queued lines are
// written, since a worker ends when its input does).
void close_worker_input(HostState& state, const std::string& server_id);

// "bedrock_server" (ASCII case ignored) with or without ".exe", as a path's last part.
[[nodiscard]] bool is_bedrock_server_exe(std::string_view path);

// Whether access-list commands typed at the server's console are to be kept in its
// stored settings.
[[nodiscard]] bool wants_ops_sync(std::string_view command, const core::json::Value& request);

}  // namespace vantrel::game::host
