// The host's periodic housekeeping, run on the loop thread at least 200 ms apart. It
// never waits: whatever talks to the network runs on a job thread started here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "game/host/state.hpp"

namespace vantrel::game::host {

// Polls workers not yet running, sends heartbeats while no application is connected,
// finishes a hand-off, asks who hosts servers whose tunnel handshake fails, restarts
// tunnels that went down, gives up backups a hand-off left behind, reports statistics,
// looks after the device link and its tunnel, keeps the idle mark, and writes the counts
// of log lines left out in a flood.
void host_tick(HostState& state, HostClock::time_point now);

// Until when neither the tick nor the exit test can act unless a message comes first:
// `now` while anything is in motion (a hand-off, an exit, a restore, report or cleanup
// jobs, a device link job, a server that is starting, stopping or ending, worker input
// not yet written), else the earliest tunnel question, tunnel restart, link retry, look
// at the device's tunnel, heartbeat or statistics probe (while no application watches),
// idle exit or count of left-out log lines that is due, and at the latest `now` +
// `longest` (5 s while a worker's end is not watched).
[[nodiscard]] HostClock::time_point host_quiet_until(const HostState& state, HostClock::time_point now,
                                                     HostClock::duration longest);

// The servers whose tunnel restart is due, with the program and configuration to start
// it with; every due restart time is cleared, also of those skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::pair<std::string, std::string>>> due_tunnel_restarts(
    HostState& state, HostClock::time_point now);

// Whether another host process, one that still exists, wrote its id to `host.waiting`.
[[nodiscard]] bool newer_host_waiting(const std::filesystem::path& folder, std::uint32_t own_pid);

}  // namespace vantrel::game::host
