#include "game/host/host_tick.hpp"

#include <algorithm>

namespace vantrel::game::host {

void host_tick(HostState& state, HostClock::time_point now) {
  const bool application_connected = std::any_of(state.clients.begin(), state.clients.end(),
                                                 [](const auto& entry) { return !entry.second.observer; });
  if (application_connected || !state.servers.empty() || !state.restores.empty()) {
    state.idle_mark.reset();
  } else if (!state.idle_mark) {
    state.idle_mark = now;
  }
}

}  // namespace vantrel::game::host
