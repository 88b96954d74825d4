// The ways the host ends: idle long enough, asked to shut down or to hand over, the
// application that started it gone, or a signal; and the sequence that runs once the
// loop has ended.
#pragma once

#include <cstdint>
#include <memory>

#include "game/host/host_message.hpp"
#include "game/host/host_state.hpp"

namespace vantrel::game::host {

// Asked after every loop turn. No while a backup or cleanup job runs; while stopping or
// handing over, yes once no server and no restore is left; otherwise yes after the idle
// limit. Report uploads still in flight then get at most 30 s more, and the host says so
// as that wait begins, naming each ended backup whose report is among them.
[[nodiscard]] bool idle_exit_due(HostState& state, HostClock::time_point now);

// Sets the stopping flag and closes every worker's input; later calls stop nothing more.
// Every call says, in the log and in each server's console, which backups and restores the
// exit still waits for, with how long at most when one's repository cannot be reached, and
// the reports it waits for once that wait has begun.
void stop_all_and_exit(HostState& state);

// The application that started the host has gone: its servers are handed off and
// stopped.
void on_parent_gone(HostState& state);

// The computer is shutting down: the backups still running give up with that reason, and
// the servers stop.
void on_system_shutdown(HostState& state);

// Waits for the process to end (a process descriptor, else a signal-0 probe every
// 500 ms) and posts `ParentGone` once.
void watch_parent_process(std::uint32_t parent, HostSender post);
// Starts that wait on a thread of its own; false (logged) when no thread could be made.
[[nodiscard]] bool spawn_parent_watch(std::uint32_t parent, const HostSender& post);

// After the loop: the end events, host.json and host.pid removed, every client's queue
// closed and its socket shut down. Writers get 2 s together to finish what was queued.
void run_exit_sequence(HostState& state);

}  // namespace vantrel::game::host
