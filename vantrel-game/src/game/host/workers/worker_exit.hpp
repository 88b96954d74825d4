// The end of a worker: once its output has ended the host collects the process without
// ever waiting on the loop, reports an end nobody announced as a crash, answers the stop
// and the console commands the worker was handed and did not answer, makes the stop
// reports that fall to it, removes a throwaway folder it made, and runs what waited for
// the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/host/state.hpp"

namespace vantrel::game::host {

inline constexpr std::string_view kUnexpectedStopLine = "[Vantrel] The server stopped unexpectedly.";

// The `tail` of the crash the clients are told of when the host closed a worker's input
// because a write to it failed: that reason, then kUnexpectedStopLine.
[[nodiscard]] std::vector<std::string> input_failure_tail(std::string_view reason);

// A worker still alive this long after its output ended has its tree killed.
inline constexpr std::chrono::seconds kWorkerExitGrace{10};

// A worker SIGKILL has not ended after this long is given up on: named in the log, and its
// record finished without it.
inline constexpr std::chrono::seconds kKilledWorkerWait{5};

// The handler of `WorkerExit`: notes how the worker ended and collects it when it can.
void handle_worker_exit(HostState& state, const std::string& server_id, std::uint64_t worker_token,
                        ServerClock::time_point now);

// Collects the workers that have ended (also one whose output something it left behind
// still holds open) and finishes their exits; kills the trees of those still alive after
// the grace since their output ended. Run by the loop about every 200 ms.
void reap_ended_workers(HostState& state, ServerClock::time_point now);

// The handler of `WorkerTreeEnded`: what the collected worker left has been ended, so the
// clients hear of the end and what waited for the server runs.
void handle_worker_tree_ended(HostState& state, const std::string& server_id, std::uint64_t worker_token);

// The sentence that explains a crashed server's exit code, or nothing.
[[nodiscard]] std::optional<std::string> explain_exit_code(bool has_code, std::int64_t code, bool no_lines);

// Thread body: removes the folder the host made (only while the path is still that
// folder, never following a link), retrying ten times 300 ms apart; lowers `cleanup`.
void remove_minigame_folder(MadeFolder folder, std::shared_ptr<std::atomic<std::uint64_t>> cleanup);

}  // namespace vantrel::game::host
