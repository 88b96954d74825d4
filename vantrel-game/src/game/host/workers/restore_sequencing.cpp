#include "game/host/workers/restore_sequencing.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/clients/connections.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/reports/shared_state.hpp"
#include "game/host/requests.hpp"
#include "game/host/workers/pending_requests.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/start_requests.hpp"
#include "game/host/workers/worker_events.hpp"
#include "game/protocol/request_id.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using HeldRequests = std::vector<std::pair<ClientId, Value>>;

Value stopped_without_code(const std::string& server_id) {
  return Value{{"event", "server-stopped"}, {"serverId", server_id}, {"code", nullptr}};
}

HeldRequests take_restore_entry(HostState& state, const std::string& server_id) {
  HeldRequests held;
  if (auto entry = state.restores.find(server_id); entry != state.restores.end()) {
    held = std::move(entry->second);
    state.restores.erase(entry);
  }
  return held;
}

void replay_held_requests(HostState& state, HeldRequests held) {
  for (auto& [client, request] : held) handle_client_request(state, client, std::move(request));
}

// Sends the event to that one client at once, with the request's `reqId` copied in when
// it had one.
void reply_with_req_id(HostState& state, ClientId client, const std::optional<Value>& req_id, Value event) {
  if (req_id) event["reqId"] = *req_id;
  send_event_to_client(state, client, event);
}

}  // namespace

void handle_restore_request(HostState& state, ClientId client, const std::string& server_id, Value request) {
  const auto req_id = protocol::request_req_id(request);
  const auto record = state.servers.find(server_id);
  const bool has_record = record != state.servers.end();
  if (state.restores.contains(server_id) || (has_record && !record->second.closing)) {
    return send_busy(state, client, server_id, "This server is running or already being restored.", request);
  }
  host_reports::cancel_backup(state.reports, server_id);
  if (has_record || state.pending_starts.contains(server_id)) {
    return supersede_start(state, client, server_id, "restore", std::move(request), std::nullopt);
  }
  auto settings = host_backup::read_backup_config(request);
  std::optional<Value> restore;
  if (request.is_object()) {
    if (const auto member = request.find("restore"); member != request.end()) restore = *member;
  }
  const bool device_known = host_reports::current_device_id(state.reports).has_value();
  if (settings && restore && device_known) {
    return start_restore_job(state, client, server_id, "restore", std::move(request), std::move(*settings),
                             std::move(*restore));
  }
  // Nothing was restored, and the person is told why.
  std::string why;
  if (!settings) {
    why = "Nothing was restored: the request carries no backup settings that the host can read for this server.";
  } else if (!restore) {
    why = "Nothing was restored: the request does not say what to restore.";
  } else {
    why =
        "Nothing was restored: the host does not know this computer's Vantrel device yet. Sign in to Vantrel "
        "Desktop, then try again.";
  }
  reply_with_req_id(state, client, req_id,
                    Value{{"event", "restored"}, {"serverId", server_id}, {"skipped", true}, {"message", why}});
}

void finish_restore(HostState& state, RestoreResult result) {
  const std::string& server_id = result.server_id;
  HeldRequests held = take_restore_entry(state, server_id);
  const bool stopped_meanwhile = state.stopped_during_restore.erase(server_id) > 0;
  const bool stand_down = state.stand_down_during_restore.erase(server_id) > 0;

  if (result.command != "restore") {
    if (stopped_meanwhile || state.hand_over || state.stopping) {
      supervisor::log("{} was restored, but not started: it was stopped meanwhile.", server_id);
      broadcast_event(state, stopped_without_code(server_id));
      if (!stand_down && (!application_connected(state) || state.hand_off)) {
        host_reports::start_state_report_job(state.reports, server_id, host_reports::ServerStatus::stopped, false);
      }
      return;  // the requests held meanwhile go unanswered
    }
    start_server_worker(state, result.client, server_id, result.command, std::move(result.request),
                        std::move(result.backup));
    release_queued_requests(state, server_id, std::move(held));
    return;
  }

  reply_with_req_id(state, result.client, protocol::request_req_id(result.request),
                    Value{{"event", "restored"}, {"serverId", server_id}});
  if (stopped_meanwhile) broadcast_event(state, stopped_without_code(server_id));
  replay_held_requests(state, std::move(held));
}

void end_restore(HostState& state, const std::string& server_id) {
  HeldRequests held = take_restore_entry(state, server_id);
  if (state.stopped_during_restore.erase(server_id) > 0) broadcast_event(state, stopped_without_code(server_id));
  state.stand_down_during_restore.erase(server_id);
  replay_held_requests(state, std::move(held));
}

void end_unstarted_restore(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                           const std::optional<Value>& req_id) {
  const auto failure = [&](std::string message) {
    return Value{{"event", "error"}, {"serverId", server_id}, {"code", "restore_failed"}, {"message", message}};
  };
  if (command == "restore") {
    reply_with_req_id(state, client, req_id, failure(std::string(host_reports::kWorkNotStarted)));
  } else {
    // As from a restore that failed: a `server-stopped` alone would not say that the
    // server never ran, nor why.
    broadcast_event(state, failure("The world could not be restored from its backup, so the server was not started: " +
                                   std::string(host_reports::kWorkNotStarted)));
    broadcast_event(state, stopped_without_code(server_id));
  }
  end_restore(state, server_id);
}

}  // namespace vantrel::game::host
