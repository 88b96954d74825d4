// Save mounts: games that keep their saves inside their installation run from the shared
// runtime folder, yet each server keeps its own world. Before the start each runtime save
// location becomes a symbolic link to a folder in the server folder; after the run the
// links go again. The guard holds the links, their owner and the runtime lock for the
// length of one job; the recovery record lets the next job undo what a crash left.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "game/runner/folder/save_mount_record.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/executor/runtime_lock.hpp"
#include "supervisor/job/tree.hpp"

namespace vantrel::game::runner {

// One per job, on the job's thread, from just after the runtime lock is taken until the
// job ends whatever its outcome. Invariant: while `mounts` is not empty the record file
// exists and names the same mounts and `job`. Going away removes the links and the
// record (a failure is written to standard error), drops the job and only then lets the
// runtime lock go.
struct SaveMountGuard {
  SaveMountGuard(std::filesystem::path runtime_folder, std::filesystem::path record_path,
                 std::optional<std::string> version, supervisor::RuntimeLock lock);
  // Moving hands the links, the owner and the lock over; the moved-from guard holds
  // nothing and releases nothing.
  SaveMountGuard(SaveMountGuard&& other) noexcept;
  SaveMountGuard& operator=(SaveMountGuard&&) = delete;
  ~SaveMountGuard();

  // The request's versioned runtime folder; during recovery the recorded version's.
  std::filesystem::path runtime_folder;
  std::filesystem::path record_path;
  std::vector<save_mount::Mount> mounts;  // linked now; relative, as in the descriptor
  std::optional<std::string> version;
  std::shared_ptr<supervisor::GameJob> job;  // the owner of the tree that uses the links
  supervisor::RuntimeLock lock;
};

// The game's runtime folder itself without a version; with one, the version's folder in
// it (fetch_failed for a version that is not numbers separated by dots).
[[nodiscard]] std::expected<std::filesystem::path, RunnerError> versioned_runtime_dir(
    const std::filesystem::path& game_runtime_folder, std::optional<std::string_view> version);

// ".vantrel-mounts-<id>.json" placed in the runtime root by the game-file rules.
[[nodiscard]] std::expected<std::filesystem::path, RunnerError> save_mount_record_path(
    const std::filesystem::path& runtime_root, const core::descriptor::GameDescriptor& descriptor);

// Where a mount's runtime location lies: its parent folders checked to stay inside the
// runtime folder without passing a link; the last part is not checked (it is the link).
[[nodiscard]] std::expected<std::filesystem::path, RunnerError> runtime_mount_path(
    const std::filesystem::path& runtime_folder, std::string_view relative);

// Undoes what a record left behind: ends the recorded process tree (on linux-x64 only)
// and removes the recorded links and the record. Nothing to do without a record.
[[nodiscard]] std::expected<void, RunnerError> recover_save_mounts(SaveMountGuard& guard,
                                                                   const std::filesystem::path& game_runtime_folder,
                                                                   std::string_view platform);

// Refused while anything at all (even a dangling link) stands where a save link would go.
[[nodiscard]] std::expected<void, RunnerError> check_mount_locations_free(
    const SaveMountGuard& guard, const core::descriptor::GameDescriptor& descriptor);

// Makes the descriptor's save links (record first) and returns the job under which the
// whole game process tree must be spawned. Without mounts: the guard's job, or a fresh
// one that the guard does not hold.
[[nodiscard]] std::expected<std::shared_ptr<supervisor::GameJob>, RunnerError> mount_saves(
    SaveMountGuard& guard, const core::descriptor::GameDescriptor& descriptor,
    const std::filesystem::path& server_folder);

// Kills the guard's tree (and waits), removes its links (never what they point to, never
// anything that is not a link) and then the record.
[[nodiscard]] std::expected<void, RunnerError> remove_save_mounts(SaveMountGuard& guard);

// A symbolic link at `link` holding the canonical path of `target`; the failure is a
// sentence fragment naming the paths.
[[nodiscard]] std::expected<void, std::string> link_save_folder(const std::filesystem::path& link,
                                                                const std::filesystem::path& target);

// Equal byte for byte, or component for component with repeated separators, inner "."
// components and a trailing separator not counting. No file system access.
[[nodiscard]] bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vantrel::game::runner
