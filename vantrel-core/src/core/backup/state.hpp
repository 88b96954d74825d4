// Records of world backups and restores that the host reports to the product's web
// service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::core::backup {

enum class BackupOperation { backup, restore };

enum class BackupPhase { started, complete, failed };

// One state change of a backup or a restore.
struct BackupState {
  BackupOperation operation = BackupOperation::backup;
  BackupPhase state = BackupPhase::started;
  std::optional<std::string> snapshot_id;
  // Already redacted by whoever fills it in.
  std::optional<std::string> error;
  std::optional<std::uint64_t> bytes;  // bytes added
  std::optional<double> duration_seconds;
  std::optional<double> speed_bps;  // bytes per second

  friend bool operator==(const BackupState&, const BackupState&) = default;
};

}  // namespace vantrel::core::backup
