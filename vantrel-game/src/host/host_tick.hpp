// The host's periodic housekeeping, run on the loop thread at least 200 ms apart.
#pragma once

#include "game/host/host_state.hpp"

namespace vantrel::game::host {

// Keeps the idle mark: cleared while an application client (one that is not an
// observer), a server or a restore exists; set to `now` once none does.
void host_tick(HostState& state, HostClock::time_point now);

}  // namespace vantrel::game::host
