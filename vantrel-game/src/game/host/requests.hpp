// The loop's handler of one client request: the host answers its own commands (hello,
// status, shutdown, handover, credentials, device-unlink, the extension requests) and
// hands every per-server command to the server request routing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/host/event_sink.hpp"

namespace vantrel::game::host {

struct HostState;

void handle_client_request(HostState& state, ClientId client, core::json::Value request);

// Answers a request whose line gave `key` twice, and does nothing else: which of the two
// its client meant cannot be known. The answer is the requester's alone:
// {"event":"error","code":"descriptor_invalid","message":"The request names the field
// \"{key}\" more than once."}, with the request's `reqId` when it has one.
void refuse_repeated_key(HostState& state, ClientId client, const core::json::Value& request, std::string_view key);

// The feature names of the host's `ready`: the runner's, then the host's own ten.
[[nodiscard]] std::vector<std::string> host_feature_names();

// {"serverId", "state"} of every server whose worker is not closing.
[[nodiscard]] core::json::Value server_state_entries(const HostState& state);

// {"event":"error","code":"descriptor_invalid","message":"The {cmd} request has missing or
// invalid fields."}, with `reqId` when one is given.
[[nodiscard]] core::json::Value missing_fields_error(std::string_view command,
                                                     const std::optional<core::json::Value>& req_id);

}  // namespace vantrel::game::host
