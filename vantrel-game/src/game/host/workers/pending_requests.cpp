#include "game/host/workers/pending_requests.hpp"

#include <nlohmann/json.hpp>

#include "game/host/requests.hpp"
#include "game/host/workers/restore_sequencing.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/start_requests.hpp"

namespace vantrel::game::host {

void run_pending_request(HostState& state, const std::string& server_id) {
  if (auto record = state.servers.find(server_id); record != state.servers.end() && record->second.closing) return;
  auto pending = state.pending_starts.find(server_id);
  if (pending == state.pending_starts.end()) return;
  PendingStart start = std::move(pending->second);
  state.pending_starts.erase(pending);
  std::vector<std::pair<ClientId, core::json::Value>> queued;
  if (auto held = state.queued_requests.find(server_id); held != state.queued_requests.end()) {
    queued = std::move(held->second);
    state.queued_requests.erase(held);
  }
  if (start.command == "restore") {
    handle_restore_request(state, start.client, server_id, std::move(start.request));
  } else if (start.request.is_object() && !start.request.empty() && !start.backup &&
             (start.request.contains("backup") || start.request.contains("restore"))) {
    handle_start_request(state, start.client, server_id, start.command, std::move(start.request));
  } else {
    start_server_worker(state, start.client, server_id, start.command, std::move(start.request),
                        std::move(start.backup));
  }
  release_queued_requests(state, server_id, std::move(queued));
}

void release_queued_requests(HostState& state, const std::string& server_id,
                             std::vector<std::pair<ClientId, core::json::Value>> requests) {
  if (state.pending_starts.contains(server_id)) {
    auto& held = state.queued_requests[server_id];
    for (auto& request : requests) held.push_back(std::move(request));
    return;
  }
  for (auto& [client, request] : requests) handle_client_request(state, client, std::move(request));
}

}  // namespace vantrel::game::host
