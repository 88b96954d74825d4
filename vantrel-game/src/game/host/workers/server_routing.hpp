// Per-server requests (fetch, start, start-minecraft, stop, console, prompt-answer,
// start-tunnel, restore, backup-now, backup-cancel): each reaches the server's worker or
// the job that serves it, and is answered by its request id where it asks for one.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/event_sink.hpp"

namespace vantrel::game::host {

struct HostState;

void route_server_request(HostState& state, ClientId client, std::string_view command, const std::string& server_id,
                          core::json::Value request);

}  // namespace vantrel::game::host
