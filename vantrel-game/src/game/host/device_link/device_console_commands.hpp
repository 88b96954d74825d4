// Console commands typed in a browser, as the host loop handles them: relayed to the
// server's worker under a request id of the host's own ("device-1", "device-2", …), with
// the reply parked until the worker answers that id.
#pragma once

#include <chrono>
#include <string>

#include "game/host/state.hpp"

namespace vantrel::game::host {

// Relays the command (after the offline whitelist edit where it applies) and parks the
// reply; answers at once when the worker cannot be written to ("The server is not
// running.") or has no room for it (as a client's command would be refused).
void handle_device_console_command(HostState& state, const std::string& server_id, std::string command,
                                   host_consoles::ConsoleReplySender reply, std::chrono::steady_clock::time_point now);

// Hands a worker's console answer to the browser command waiting under `req_id`; false
// when none waits (the answer is then the clients').
bool deliver_device_console_answer(HostState& state, const std::string& req_id, std::string response);

}  // namespace vantrel::game::host
