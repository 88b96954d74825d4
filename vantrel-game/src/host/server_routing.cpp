#include "game/host/server_routing.hpp"

#include "game/host/host_state.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {

void route_server_request(HostState& state, ClientId client, std::string_view command, const std::string& server_id,
                          core::json::Value request) {
  (void)state;
  (void)client;
  (void)command;
  (void)server_id;
  (void)request;
  supervisor::log("Ignoring a command this host does not recognize.");
}

}  // namespace vantrel::game::host
