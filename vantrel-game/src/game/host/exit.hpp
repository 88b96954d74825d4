// The ways the host ends: idle long enough, asked to shut down or to hand over, the
// application that started it gone, or a signal; and the sequence that runs once the
// loop has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "game/host/message.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

// Why a backup still running was given up because the host was to exit.
inline constexpr std::string_view kBackupGivenUpAtExitReason =
    "Vantrel Desktop was quit before this backup finished. It will run again the next time the server stops.";

// Asked after every loop turn. No while a backup or cleanup job runs; while stopping or
// handing over, yes once no server and no restore is left; otherwise yes after the idle
// limit. Report uploads still in flight then get at most 30 s more, and the host says so
// as that wait begins, naming each ended backup whose report is among them.
[[nodiscard]] bool idle_exit_due(HostState& state, HostClock::time_point now);

// Sets the stopping flag and closes every worker's input; later calls stop nothing more.
// Every call says, in the log and in each server's console, which backups and restores the
// exit still waits for: each backup with how long at most (`keep_backup_exit_deadlines`),
// a restore with how long at most when its repository cannot be reached; and the reports
// it waits for once that wait has begun.
void stop_all_and_exit(HostState& state);

// While the host is to stop: each backup running gets a deadline the first time it is seen
// (said at once, when `stop_all_and_exit` has not said it), the time in which it would give
// up on its repository if nothing reached it from then on, or its own give-up when sooner;
// a backup still running at its deadline is given up with `kBackupGivenUpAtExitReason`. The
// host so exits within the time it named: the deadline, and what restic then has to end.
void keep_backup_exit_deadlines(HostState& state, HostClock::time_point now);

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
