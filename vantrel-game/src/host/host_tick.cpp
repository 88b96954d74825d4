#include "game/host/host_tick.hpp"

#include <algorithm>

#include "game/host/device_link.hpp"
#include "game/host/server_tunnel_drive.hpp"
#include "game/host/worker_events.hpp"

namespace vantrel::game::host {

void host_tick(HostState& state, HostClock::time_point now) {
  start_due_hosting_questions(state, now);
  device_link_tick(state, now);
  if (application_connected(state) || !state.servers.empty() || !state.restores.empty()) {
    state.idle_mark.reset();
  } else if (!state.idle_mark) {
    state.idle_mark = now;
  }
}

}  // namespace vantrel::game::host
