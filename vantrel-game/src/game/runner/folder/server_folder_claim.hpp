// A run's claim on its server folder. Every run that starts a server, in a worker or a
// standalone command, holds an advisory lock on the folder for its whole life, so a
// second run refuses the folder instead of starting a second server in it. The claim
// also records the ownership name of the game process tree it starts there: a run
// killed outright cannot end that tree itself, and the next run on the folder (or the
// host, once the worker that ran it is gone) ends whatever still carries the name.
//
// The record names the folder it was written for, by device and inode. A copy of the
// folder (cp -a, rsync, a file manager) brings the record along, but not the folder's
// identity, so a start in the copy never ends the server still running in the original.
//
// The record also names the process that wrote it (the worker, or the standalone run).
// The lock alone cannot show that the recorded run is over: a tidy-up that deletes the
// lock file while the server runs lets the next run lock a fresh file. So a tree is
// ended only once its writer has gone, and a start that finds it still there is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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
  // The folder's identity once the lock was held.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A process, told apart from a later one given the same id by its start (clock ticks
// after the boot, as /proc/PID/stat gives it).
struct RunProcess {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;

  friend bool operator==(const RunProcess&, const RunProcess&) = default;
};

// This process; and a live process by its id (none when it has ended or cannot be seen).
[[nodiscard]] RunProcess this_run_process();
[[nodiscard]] std::optional<RunProcess> run_process_of(std::uint32_t pid);

// What the owner record holds: the tree's ownership name, the folder it runs in, the
// process that wrote it and, once it has started, the game (the tree's first process,
// which leads the tree's process group). A record of an earlier build has no writer; a
// later start acts on it under the folder's claim, as that build did. One without the
// game is ended by the ownership name alone.
struct ServerOwnerRecord {
  std::string owner;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> start;
  std::optional<std::uint32_t> game;
  std::optional<std::uint64_t> game_start;

  friend bool operator==(const ServerOwnerRecord&, const ServerOwnerRecord&) = default;
};

// Compact JSON, keys in the order owner, device, inode, pid, start, game, gameStart (the
// last four left out while none).
[[nodiscard]] std::string write_owner_record_text(const ServerOwnerRecord& record);
// The object written above, nothing after it, with both of pid and start or neither, and
// both of game and gameStart or neither; none for anything else, such as the bare
// ownership name that still earlier builds wrote.
[[nodiscard]] std::optional<ServerOwnerRecord> read_owner_record_text(std::string_view text);

// Creates the folder when missing ("The server folder cannot be created.", spawn_failed)
// and takes its lock without waiting; a folder another run holds is refused as busy. A
// link, pipe, socket or folder at the lock file's name is never opened through, nor
// replaced: it is refused (spawn_failed) with a sentence that names it.
[[nodiscard]] std::expected<ServerFolderClaim, RunnerError> claim_server_folder(const std::filesystem::path& folder);

// Ends the game process tree that an earlier run on this folder recorded and left
// behind, waiting until it is gone, and drops the record. A record written for another
// folder (it came with a copy), or one that does not name the folder at all, is dropped
// without touching any process. A record whose writer still runs (the lock file was
// deleted under it) is left as it is, and the claim refused as busy. Refused as
// spawn_failed when the processes cannot be found or will not end, or when a folder stands
// at the record's name (named in the sentence). A link, pipe or socket there is no record,
// and the run's own replaces it.
[[nodiscard]] std::expected<void, RunnerError> end_abandoned_game(const ServerFolderClaim& claim);

// For a folder whose run may be over: ends what its game left running, as
// end_abandoned_game does, under the folder's claim for the moment it takes, but leaves
// a record whose writer still runs. With `writer` (a worker that has been collected),
// only a record that very process wrote is acted on; anything else in the folder is
// another run's. A folder without a record is left untouched; so is one whose claim
// another run holds (within `lock_wait`), since that run's record names its own live
// server.
[[nodiscard]] std::expected<void, RunnerError> end_game_left_in(const std::filesystem::path& folder,
                                                                std::chrono::milliseconds lock_wait,
                                                                std::optional<RunProcess> writer);

// Records the ownership name of the tree about to be started, with the folder's
// identity and this process as its writer, whole or not at all, renamed into place so that
// nothing at the name is written through. Refused as spawn_failed when it cannot be saved.
[[nodiscard]] std::expected<void, RunnerError> record_game_owner(const ServerFolderClaim& claim,
                                                                 std::string_view ownership_name);

// Records the same once the game, the tree's first process, has started as `game_pid`,
// naming the game too. A record that cannot be written again stays as it was, and the
// failure is logged: the tree is still found by its ownership name.
void record_game_started(const ServerFolderClaim& claim, std::string_view ownership_name, std::uint32_t game_pid);

// Drops the record once the recorded tree is gone; a failure leaves the next run a name
// that no process carries any more.
void forget_game_owner(const ServerFolderClaim& claim);

}  // namespace vantrel::game::runner
