#include "game/host/workers/start_requests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game/host/backup/requests.hpp"
#include "game/host/backup/restore_world.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/workers/restore_sequencing.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/protocol/request_id.hpp"

namespace vantrel::game::host {
using core::json::Value;

void send_busy(HostState& state, ClientId client, const std::string& server_id, std::string_view message,
               const Value& request) {
  Value error{{"event", "error"}, {"serverId", server_id}, {"code", "busy"}, {"message", message}};
  if (auto req_id = protocol::request_req_id(request)) error["reqId"] = std::move(*req_id);
  send_event_to_client(state, client, error);
}

void refuse_while_restoring(HostState& state, ClientId client, const std::string& server_id, const Value& request) {
  send_busy(state, client, server_id, "This server's world is still being restored. Try again when it is done.",
            request);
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
  send_busy(state, replaced.client, server_id, "A newer start of this server replaced this one.", replaced.request);
}

void start_restore_job(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                       Value request, host_backup::BackupSettings backup, Value restore) {
  auto device_id = host_reports::current_device_id(state.reports);
  if (!device_id) {
    start_server_worker(state, client, server_id, command, std::move(request), std::move(backup));
    return;
  }
  std::optional<std::string> pinned;
  if (restore.is_object()) {
    if (const auto member = restore.find("pinned"); member != restore.end() && member->is_string()) {
      pinned = member->get<std::string>();
    }
  }
  state.restores.insert_or_assign(server_id, std::vector<std::pair<ClientId, Value>>{});

  host_reports::RestoreSender host;
  host.broadcast = [post = state.sender](Value event) mutable { (void)post.send(Broadcast{std::move(event)}); };
  host.reply = [post = state.sender](std::uint64_t to, Value event) mutable {
    (void)post.send(ClientReply{std::move(event), to});
  };
  host.result = [post = state.sender](host_reports::RestoreContinuation next) mutable {
    (void)post.send(RestoreResult{next.client, std::move(next.server_id), std::move(next.command),
                                  std::move(next.request), std::move(next.settings)});
  };
  host.finished = [post = state.sender](std::string id) mutable { (void)post.send(RestoreFinished{std::move(id)}); };

  host_reports::RestoreJob job;
  job.settings = std::move(backup);
  job.host = std::move(host);
  job.server_id = server_id;
  job.device_id = std::move(*device_id);
  job.command = std::string(command);
  job.snapshot = std::move(pinned);
  job.req_id = protocol::request_req_id(request);
  job.request = std::move(request);
  job.reports = state.reports;
  job.client = client;
  if (state.start_restore) return state.start_restore(std::move(job));
  const auto req_id = job.req_id;
  if (!host_reports::start_job_thread(fmt::format("the restore of {}", server_id), [job = std::move(job)]() mutable {
        host_reports::restore_world(std::move(job));
      })) {
    end_unstarted_restore(state, client, server_id, command, req_id);
  }
}

void handle_start_request(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                          Value request) {
  if (state.restores.contains(server_id)) return refuse_while_restoring(state, client, server_id, request);
  if (state.stopping || state.hand_over) {
    return send_busy(state, client, server_id, "Vantrel is stopping its servers. Try again in a moment.", request);
  }
  const auto record = state.servers.find(server_id);
  // A server on its way down, whose worker is ending or was told to stop, starts again
  // once that worker has gone.
  if ((record != state.servers.end() && (record->second.closing || server_stopping(record->second))) ||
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
