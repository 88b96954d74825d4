#include "game/host/host_tick.hpp"

#include <algorithm>

#include "game/host/device_link.hpp"
#include "game/host/server_tunnel_drive.hpp"

namespace vantrel::game::host {

void host_tick(HostState& state, HostClock::time_point now) {
  start_due_hosting_questions(state, now);
  device_link_tick(state, now);
  const bool application_connected = std::any_of(state.clients.begin(), state.clients.end(),
                                                 [](const auto& entry) { return !entry.second.observer; });
  if (application_connected || !state.servers.empty() || !state.restores.empty()) {
    state.idle_mark.reset();
  } else if (!state.idle_mark) {
    state.idle_mark = now;
  }
}

}  // namespace vantrel::game::host
