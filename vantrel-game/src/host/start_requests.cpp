#include "game/host/start_requests.hpp"

#include <nlohmann/json.hpp>

#include "game/host/client_connections.hpp"
#include "game/host/server_workers.hpp"
#include "game/host_reports/backup_jobs.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

void send_busy(HostState& state, ClientId client, const std::string& server_id, std::string_view message,
               const Value* request_with_req_id) {
  Value error{{"event", "error"}, {"serverId", server_id}, {"code", "busy"}, {"message", message}};
  if (request_with_req_id != nullptr && request_with_req_id->is_object()) {
    if (const auto req_id = request_with_req_id->find("reqId"); req_id != request_with_req_id->end()) {
      error["reqId"] = *req_id;
    }
  }
  send_event_to_client(state, client, error);
}

}  // namespace

bool restore_world_available() { return false; }

void refuse_while_restoring(HostState& state, ClientId client, const std::string& server_id, const Value& request) {
  send_busy(state, client, server_id, "This server's world is still being restored. Try again when it is done.",
            &request);
}

void supersede_start(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                     Value request, std::optional<host_backup::BackupSettings> backup) {
  PendingStart pending{std::string(command), std::move(request), client, std::move(backup)};
  auto found = state.pending_starts.find(server_id);
  if (found == state.pending_starts.end()) {
    state.pending_starts.emplace(server_id, std::move(pending));
    return;
  }
  PendingStart replaced = std::exchange(found->second, std::move(pending));
  send_busy(state, replaced.client, server_id, "A newer start of this server replaced this one.", &replaced.request);
}

void start_restore_job(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                       Value request, host_backup::BackupSettings backup, Value restore) {
  (void)restore;
  if (!host_reports::current_device_id(state.reports) || !restore_world_available()) {
    start_server_worker(state, client, server_id, command, std::move(request), std::move(backup));
    return;
  }
}

void handle_start_request(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                          Value request) {
  if (state.restores.contains(server_id)) return refuse_while_restoring(state, client, server_id, request);
  if (state.stopping || state.hand_over) {
    return send_busy(state, client, server_id, "Vantrel is stopping its servers. Try again in a moment.", &request);
  }
  const auto record = state.servers.find(server_id);
  if ((record != state.servers.end() && record->second.closing) ||
      (record == state.servers.end() && state.pending_starts.contains(server_id))) {
    return supersede_start(state, client, server_id, command, std::move(request), std::nullopt);
  }
  auto backup = host_backup::read_backup_config(request);
  // The worker never sees the backup settings: they hold the repository's password.
  if (request.is_object()) request.erase("backup");
  if (command == "start" || command == "start-minecraft") host_reports::cancel_backup(state.reports, server_id);
  std::optional<Value> restore;
  if (request.is_object()) {
    if (const auto member = request.find("restore"); member != request.end()) {
      restore = std::move(*member);
      request.erase("restore");
    }
  }
  if (restore && backup && record == state.servers.end()) {
    return start_restore_job(state, client, server_id, command, std::move(request), std::move(*backup),
                             std::move(*restore));
  }
  start_server_worker(state, client, server_id, command, std::move(request), std::move(backup));
}

}  // namespace vantrel::game::host
