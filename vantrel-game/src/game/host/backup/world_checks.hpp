// The looks at a server's world that a backup passes before restic reads it and again
// after: a backup that would lack a part of the world (behind a link that leads out of
// what it holds, too deep or too large to look through, on a disk that came or went
// meanwhile) is refused, with the error for the log and the sentence the person is shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/host/backup/exclusions.hpp"
#include "game/host/backup/world_folder.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::game::host_reports {

// A backup refused before it began: the error for the log and the service, and the
// sentence the person is shown.
struct BackupRefused {
  std::string error;
  std::string sentence;
};

// Why a backup of the folder would lack a part of the world, before restic runs: restic
// stores a link as a link, so a world (or a part of it) kept on another disk behind one
// would be missing from a snapshot that passes for the newest world, and be what the next
// restore brings back.
// `mounts`, when given, gets the disks and mounts the world lies on; `nodes`, what stood at
// each of its names.
[[nodiscard]] std::optional<BackupRefused> world_not_held(const std::filesystem::path& folder,
                                                          const std::vector<BackupExclusion>& exclusions,
                                                          WorldMounts* mounts = nullptr, WorldNodes* nodes = nullptr);

// A disk or a mount the world lies on that is no longer where it was at the first look, or
// one that is there now and was not (a disk, or a folder of any disk, mounted over a part):
// the look after restic's read sees the world on other disks or mounts.
[[nodiscard]] std::optional<BackupRefused> world_mount_changed(const WorldMounts& before, const WorldMounts& after,
                                                               const std::filesystem::path& folder);

// A name of the world at which restic's snapshot `snapshot_id` of `folder` holds another
// file or folder than the look saw there (`seen`): one mounted or put in its place between
// the look and restic's read, gone again or not. Also a refusal when restic could not list
// the snapshot, for then it is not known what restic read.
[[nodiscard]] std::optional<BackupRefused> world_read_differs(const supervisor::restic::ResticConfig& config,
                                                              const std::string& snapshot_id,
                                                              const std::filesystem::path& folder,
                                                              const WorldNodes& seen);

}  // namespace vantrel::game::host_reports
