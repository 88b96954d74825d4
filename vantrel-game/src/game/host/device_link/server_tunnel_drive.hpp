// Acting on who hosts a server whose tunnel keeps failing its handshake: stand
// down when another device hosts it, rekey and restart the tunnel when this one
// still does, stop it when the dashboard stopped it and no application decides
// instead.
#pragma once

#include <optional>
#include <string>

#include "game/host/device_link/server_hosting.hpp"
#include "game/host/reports/shared_state.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

// The question thread's body: asks the web service (with the device token) and
// posts one `HostingAnswer`. Without a device id or credentials the answer is
// "unknown" at once.
void device_link_state_job(HostSender sender, std::string server_id, std::optional<std::string> device_id,
                           std::optional<host_reports::ApiCredentials> credentials);

// On the loop thread: applies the answer to the server if it still runs with
// its tunnel down.
void drive_server_tunnel(HostState &state, const std::string &server_id, ServerHosting hosting,
                         HostClock::time_point now);

// Starts one question thread for every server whose question is due, clearing
// its time.
void start_due_hosting_questions(HostState &state, HostClock::time_point now);

}  // namespace vantrel::game::host
