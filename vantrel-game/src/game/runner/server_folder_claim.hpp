// A run's claim on its server folder. Every run that starts a server, in a worker or a
// standalone command, holds an advisory lock on the folder for its whole life, so a
// second run refuses the folder instead of starting a second server in it. The claim
// also records the ownership name of the game process tree it starts there: a run
// killed outright cannot end that tree itself, and the next run on the folder ends
// whatever still carries the name before it starts its own server.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "game/runner/runner_error.hpp"
#include "supervisor/executor/runtime_lock.hpp"

namespace vantrel::game::runner {

// The lock file, and the record of the running tree's ownership name, in the server folder.
inline constexpr std::string_view kServerFolderLockFile = ".vantrel-server.lock";
inline constexpr std::string_view kServerOwnerRecordFile = ".vantrel-server-owner";

// Held while it lives; the lock goes with the process, however it ends.
struct ServerFolderClaim {
  std::filesystem::path folder;
  supervisor::RuntimeLock lock;
};

// Creates the folder when missing ("The server folder cannot be created.", spawn_failed)
// and takes its lock without waiting; a folder another run holds is refused as busy.
[[nodiscard]] std::expected<ServerFolderClaim, RunnerError> claim_server_folder(const std::filesystem::path& folder);

// Ends the game process tree that an earlier run on the folder recorded and left behind,
// waiting until it is gone, and drops the record. No record, or one that names no tree
// of this system, leaves everything running as it is. Refused as spawn_failed when the
// processes cannot be found or will not end.
[[nodiscard]] std::expected<void, RunnerError> end_abandoned_game(const ServerFolderClaim& claim);

// Records the ownership name of the tree about to be started, whole or not at all.
// Refused as spawn_failed when it cannot be saved.
[[nodiscard]] std::expected<void, RunnerError> record_game_owner(const ServerFolderClaim& claim,
                                                                 std::string_view ownership_name);

// Drops the record once the recorded tree is gone; a failure leaves the next run a name
// that no process carries any more.
void forget_game_owner(const ServerFolderClaim& claim);

}  // namespace vantrel::game::runner
