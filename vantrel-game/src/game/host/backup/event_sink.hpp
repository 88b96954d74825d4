// The event sink the host gives its backup threads: each event goes through the host
// loop to every connected client.
#pragma once

#include "game/host/backup/run.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

[[nodiscard]] host_reports::BackupEvents backup_event_sink(const HostState& state);

}  // namespace vantrel::game::host
