// What a restore of a server's world does: roll back to a chosen snapshot, bring over the
// newest one, or leave the folder as it is.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "supervisor/restic/snapshots.hpp"

namespace vantrel::game::host_reports {

struct RollBack {
  std::string snapshot;
  friend bool operator==(const RollBack&, const RollBack&) = default;
};
struct NothingToRestore {
  friend bool operator==(const NothingToRestore&, const NothingToRestore&) = default;
};
struct AlreadyRestored {
  friend bool operator==(const AlreadyRestored&, const AlreadyRestored&) = default;
};
enum class RestoreReason { OtherDevice, EmptyFolder };
struct RestoreLatest {
  supervisor::restic::ResticSnapshot snapshot;
  RestoreReason reason = RestoreReason::OtherDevice;
};
struct KeepLocal {
  friend bool operator==(const KeepLocal&, const KeepLocal&) = default;
};

using RestoreChoice = std::variant<RollBack, NothingToRestore, AlreadyRestored, RestoreLatest, KeepLocal>;

// The first that applies: a requested snapshot (trimmed, not empty); no snapshot at all;
// this device already restored the newest and has a world; the newest came from another
// device; the folder is empty (or, when that is unknown, has no world); else keep it.
[[nodiscard]] RestoreChoice choose_restore_source(const std::optional<std::string>& requested,
                                                  const std::optional<supervisor::restic::ResticSnapshot>& latest,
                                                  const std::string& device_id, bool has_world,
                                                  std::optional<bool> folder_empty,
                                                  const std::optional<std::string>& marker_snapshot);

}  // namespace vantrel::game::host_reports
