// The requests that waited for a busy server: its pending start, run once the server is
// free, and the requests held behind it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

// Runs the server's pending start (after its old worker has gone), then the requests
// held behind it.
void run_pending_request(HostState& state, const std::string& server_id);

// Hands held requests back to request handling, or holds them again behind a new
// pending start.
void release_queued_requests(HostState& state, const std::string& server_id,
                             std::vector<std::pair<ClientId, core::json::Value>> requests);

}  // namespace vantrel::game::host
