#include "game/host/workers/server_routing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "game/host/backup/event_sink.hpp"
#include "game/host/backup/refusal.hpp"
#include "game/host/backup/requests.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/state.hpp"
#include "game/host/workers/pending_requests.hpp"
#include "game/host/workers/restore_sequencing.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/start_requests.hpp"
#include "game/protocol/request_id.hpp"
#include "supervisor/log/limited.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

bool routing_flag(const Value& request, const char* key) {
  if (!request.is_object()) return false;
  const auto member = request.find(key);
  return member != request.end() && member->is_boolean() && member->get<bool>();
}

std::string routing_text(const Value& request, const char* key) {
  if (!request.is_object()) return {};
  const auto member = request.find(key);
  return member != request.end() && member->is_string() ? member->get<std::string>() : std::string();
}

Value with_req_id(Value event, const std::optional<Value>& req_id) {
  if (req_id) event["reqId"] = *req_id;
  return event;
}

// The `backup-now` answer, posted so that it reaches the client after this handler.
Value backup_now_event(const std::string& server_id, const host_reports::BackupAnswer& refusal,
                       const std::optional<Value>& req_id) {
  Value event{{"event", "backup-now"}, {"serverId", server_id}, {"started", !refusal.has_value()}};
  if (refusal) {
    event["reason"] = backup_refusal_json(refusal->first);
    event["message"] = refusal->second;
  }
  return with_req_id(std::move(event), req_id);
}

void reply_by_req_id(HostState& state, ClientId client, const std::optional<Value>& req_id,
                     const std::string& server_id, const host_reports::BackupAnswer& refusal) {
  (void)state.sender.send(ClientReply{backup_now_event(server_id, refusal, req_id), client});
}

// A console command the worker reads, and so answers with a `console-response` (one it
// cannot read it refuses with an `error` instead).
bool worker_answers_console(const Value& request) {
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return false;
  const auto req_id = request.find("reqId");
  return req_id == request.end() || req_id->is_string() || req_id->is_number();
}

void hold_behind_pending_start(HostState& state, ClientId client, const std::string& server_id, Value request) {
  state.queued_requests[server_id].emplace_back(client, std::move(request));
}

void route_stop(HostState& state, ClientId client, const std::string& server_id, const Value& request) {
  if (state.restores.contains(server_id)) {
    state.stopped_during_restore.insert(server_id);
    if (routing_flag(request, "standDown")) state.stand_down_during_restore.insert(server_id);
    return;
  }
  state.pending_starts.erase(server_id);
  state.queued_requests.erase(server_id);
  if (routing_flag(request, "standDown")) {
    if (auto record = state.servers.find(server_id); record != state.servers.end()) record->second.stand_down = true;
  }
  // A stop always has room, so it is either on its way or there is nobody to stop.
  if (send_worker_command(state, server_id, request) == WorkerWrite::written) {
    note_stop_sender(state, state.servers.at(server_id), client);
    return;
  }
  broadcast_event(state, Value{{"event", "server-stopped"}, {"serverId", server_id}, {"code", nullptr}});
  // Everyone has heard that the server stopped: the stops its ending worker was handed
  // are answered too.
  if (auto record = state.servers.find(server_id); record != state.servers.end()) {
    record->second.stop_owed = false;
    record->second.stop_senders.clear();
  }
}

// A console command is answered by the worker, which the host then owes its sender
// should the worker end first; the worker may owe only so many (server_record.hpp).
void route_console(HostState& state, ClientId client, const std::string& server_id, Value request) {
  if (state.pending_starts.contains(server_id))
    return hold_behind_pending_start(state, client, server_id, std::move(request));
  auto req_id = protocol::request_req_id(request);
  const bool owed = worker_answers_console(request);
  const std::size_t id_bytes = req_id ? core::json::write_compact(*req_id).size() : 0;
  if (auto record = state.servers.find(server_id);
      owed && record != state.servers.end() && !record->second.closing &&
      (record->second.consoles_owed.size() >= kMostOwedConsoles ||
       record->second.consoles_owed_id_bytes + id_bytes > kMostOwedConsoleIdBytes)) {
    return refuse_for_busy_worker(state, client, server_id, request);
  }
  const WorkerWrite written = send_worker_command(state, server_id, request);
  if (written == WorkerWrite::busy) return refuse_for_busy_worker(state, client, server_id, request);
  if (written == WorkerWrite::closed) {
    send_event_to_client(state, client, console_not_running(server_id, req_id));
  } else if (owed) {
    ServerRecord& record = state.servers.at(server_id);
    record.consoles_owed.push_back(OwedConsoleAnswer{client, std::move(req_id), id_bytes});
    record.consoles_owed_id_bytes += id_bytes;
  }
}

void route_start_tunnel(HostState& state, ClientId client, const std::string& server_id, Value request) {
  if (state.pending_starts.contains(server_id))
    return hold_behind_pending_start(state, client, server_id, std::move(request));
  if (auto restore = state.restores.find(server_id); restore != state.restores.end()) {
    restore->second.emplace_back(client, std::move(request));
    return;
  }
  auto record = state.servers.find(server_id);
  if (record != state.servers.end() && !record->second.closing && record->second.tunnel_up) {
    send_event_to_client(state, client, Value{{"event", "tunnel-started"}, {"serverId", server_id}});
    return;
  }
  if (record == state.servers.end() || record->second.closing) {
    send_event_to_client(
        state, client,
        Value{{"event", "tunnel-failed"},
              {"serverId", server_id},
              {"message", "The server stopped before its connection to the Vantrel network could open"}});
    return;
  }
  if (send_worker_command(state, server_id, request) == WorkerWrite::busy) {
    return refuse_for_busy_worker(state, client, server_id, request);
  }
  record->second.tunnel_request = std::pair{routing_text(request, "binPath"), routing_text(request, "confPath")};
  record->second.tunnel_check_at.reset();
}

void route_backup_now(HostState& state, ClientId client, const std::string& server_id, Value request) {
  const auto req_id = protocol::request_req_id(request);
  auto record = state.servers.find(server_id);
  if (state.restores.contains(server_id)) {
    // Stopping the server would not help: its world is being replaced.
    return reply_by_req_id(
        state, client, req_id, server_id,
        std::pair{BackupRefusal::running,
                  std::string("This server's world is being restored from its backup. Back it up once the restore "
                              "has finished.")});
  }
  if (record != state.servers.end() && !record->second.closing) {
    return reply_by_req_id(state, client, req_id, server_id,
                           std::pair{BackupRefusal::running, std::string("Stop the server before backing it up.")});
  }
  if (state.stopping) {
    return reply_by_req_id(state, client, req_id, server_id,
                           std::pair{BackupRefusal::unavailable,
                                     std::string("Couldn't reach Vantrel. Check your connection and try again.")});
  }
  auto settings = host_backup::read_backup_config(request);
  if (!settings) {
    return reply_by_req_id(state, client, req_id, server_id,
                           std::pair{BackupRefusal::no_backups, std::string("This server has no backups.")});
  }
  auto reply = [sender = state.sender, client, req_id, server_id](host_reports::BackupAnswer answer) mutable {
    (void)sender.send(ClientReply{backup_now_event(server_id, answer, req_id), client});
  };
  host_reports::handle_backup_now(state.reports, server_id, *settings, std::move(reply), backup_event_sink(state));
}

void route_backup_cancel(HostState& state, ClientId client, const std::string& server_id, const Value& request) {
  host_reports::cancel_backup_asked(state.reports, server_id);
  const auto req_id = protocol::request_req_id(request);
  auto settled = [post = state.sender, client, server_id, req_id](bool in_time) mutable {
    Value event{{"event", "backup-cancelled"}, {"serverId", server_id}, {"settled", in_time}};
    (void)post.send(ClientReply{with_req_id(std::move(event), req_id), client});
  };
  // With no backup running there is nothing to wait for.
  if (host_reports::wait_backup_finished(state.reports, server_id, std::chrono::milliseconds(0))) return settled(true);
  // It ends within 10 s with its one answer.
  const bool started = host_reports::start_job_thread(
      fmt::format("the wait for {}'s cancelled backup", server_id),
      [reports = state.reports, server_id, settled = std::move(settled)]() mutable {
        host_reports::cancel_backup_job(std::move(reports), std::move(server_id), std::move(settled));
      });
  if (started) return;
  (void)state.sender.send(ClientReply{with_req_id(Value{{"event", "backup-cancelled"},
                                                        {"serverId", server_id},
                                                        {"settled", false},
                                                        {"message", host_reports::kWorkNotStarted}},
                                                  req_id),
                                      client});
}

}  // namespace

void route_server_request(HostState& state, ClientId client, std::string_view command, const std::string& server_id,
                          Value request) {
  if (command == "fetch" || command == "start" || command == "start-minecraft") {
    return handle_start_request(state, client, server_id, command, std::move(request));
  }
  if (command == "restore") return handle_restore_request(state, client, server_id, std::move(request));
  if (command == "stop") return route_stop(state, client, server_id, request);
  if (command == "console") return route_console(state, client, server_id, std::move(request));
  if (command == "prompt-answer") {
    const WorkerWrite written = send_worker_command(state, server_id, request);
    if (written == WorkerWrite::busy) return refuse_for_busy_worker(state, client, server_id, request);
    if (written == WorkerWrite::closed) {
      send_event_to_client(state, client,
                           Value{{"event", "error"},
                                 {"serverId", server_id},
                                 {"code", "prompt_invalid"},
                                 {"message", "That question is no longer open."}});
    }
    return;
  }
  if (command == "start-tunnel") return route_start_tunnel(state, client, server_id, std::move(request));
  if (command == "backup-now") return route_backup_now(state, client, server_id, std::move(request));
  if (command == "backup-cancel") return route_backup_cancel(state, client, server_id, request);
  supervisor::log_limited("Ignoring a command this host does not recognize.");
}

}  // namespace vantrel::game::host
