// Asking the repository for its newest snapshot, or for one snapshot by id.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/restic/runner.hpp"

namespace vantrel::supervisor::restic {

struct ResticSnapshot {
  std::string id;
  std::vector<std::string> paths;  // the folders that were backed up
  std::string hostname;
  std::string time;  // as restic writes it
};

// With an id (8 to 64 hexadecimal digits, else there is no such snapshot and restic is
// not run): that snapshot. Without: the newest snapshot of the repository, which restic
// lists last. None when restic lists nothing, and when the repository does not exist yet
// (restic's exit code 10: no backup has made it). Error: restic could not be run, or it
// failed in any other way, so that a repository that cannot be read is never taken for
// an empty one.
[[nodiscard]] std::expected<std::optional<ResticSnapshot>, std::string> restic_snapshots(
    const ResticConfig& config, const std::optional<std::string>& snapshot_id, const ResticCancelled& cancelled);

}  // namespace vantrel::supervisor::restic
