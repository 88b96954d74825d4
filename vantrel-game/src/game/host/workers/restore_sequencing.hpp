// A restore never overlaps a worker of its server: `restore` requests are accepted,
// held behind the server's pending start, skipped or refused here, and the loop's
// handlers of a restore's end start the server that waited for it and replay the
// requests that arrived meanwhile, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

void handle_restore_request(HostState& state, ClientId client, const std::string& server_id, core::json::Value request);

// The job's continuation (`RestoreResult`): the plain restore is answered, or the start
// that asked for it goes ahead unless the server was stopped meanwhile.
void finish_restore(HostState& state, RestoreResult result);

// Any other end of a restore (`RestoreFinished`): the held requests run as if just sent.
void end_restore(HostState& state, const std::string& server_id);

// A restore whose job could not be started ends as one that failed at once, and the
// restore's end runs. A `restore` request's requester gets the `restore_failed` error
// (with the request's `reqId`); for a start (`command` any other) every client hears that
// its server was not started, and why, then `server-stopped`.
void end_unstarted_restore(HostState& state, ClientId client, const std::string& server_id, std::string_view command,
                           const std::optional<core::json::Value>& req_id);

}  // namespace vantrel::game::host
