// Every server the host runs has a worker of its own: a `vantrel-game supervise` child
// that the host greets with `hello` and feeds request lines, one per line on its
// standard input. Writes never block the loop: a worker's input is a non-blocking pipe
// with the bytes it has not taken yet kept in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/host_state.hpp"

namespace vantrel::game::host {

// More than this waiting for a worker that takes nothing counts as a failed write.
inline constexpr std::size_t kMostUnwrittenWorkerInput = 4 * 1024 * 1024;

// After the admission checks: relays the request to the server's worker, or spawns one.
// Answers the client only on failure.
void start_server_worker(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                         core::json::Value request, std::optional<host_backup::BackupSettings> backup);

// One request line for the server's worker (a `stop` marks the server stopping first).
// False when nothing could be written: no worker, its input closed, or the write failed.
bool send_worker_command(HostState& state, const std::string& server_id, const core::json::Value& request);

// Queues the value as one compact line and writes what the pipe takes now. False, with
// the input closed, when the pipe fails or more than 4 MiB would wait.
bool write_line_to_worker(WorkerInput& input, const core::json::Value& value);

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
