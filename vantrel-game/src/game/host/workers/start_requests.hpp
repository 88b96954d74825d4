// Start, start-minecraft and fetch requests: admitted, refused while the server is busy,
// held as the server's one pending start, or run after restoring the server's world.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

void handle_start_request(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                          core::json::Value request);

// Makes this start the server's pending start; the one it replaces is answered as
// superseded and dropped.
void supersede_start(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                     core::json::Value request, std::optional<host_backup::BackupSettings> backup);

// Restores the server's world first and keeps the request for afterwards (`command` is
// "restore" for a plain restore). Without a known device id the request goes straight on.
void start_restore_job(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                       core::json::Value request, host_backup::BackupSettings backup, core::json::Value restore);

// {"event":"error","serverId","code":"busy","message"} to that one client, with the
// request's `reqId` copied in when it had one.
void send_busy(HostState& state, ClientId client, const std::string& server_id, std::string_view message,
               const core::json::Value& request);

// The refusal of a start while the server's world is being restored, `reqId` copied.
void refuse_while_restoring(HostState& state, ClientId client, const std::string& server_id,
                            const core::json::Value& request);

}  // namespace vantrel::game::host
