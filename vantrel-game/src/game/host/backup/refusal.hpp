// Why the host does not start a backup, and the JSON text of each reason.
#pragma once

#include <string_view>

namespace vantrel::game::host {

enum class BackupRefusal {
  running,
  in_progress,
  no_backups,
  read_only,
  no_world,
  not_latest,
  not_last_host,
  unavailable
};

[[nodiscard]] constexpr std::string_view backup_refusal_json(BackupRefusal refusal) {
  switch (refusal) {
    case BackupRefusal::running: return "running";
    case BackupRefusal::in_progress: return "in-progress";
    case BackupRefusal::no_backups: return "no-backups";
    case BackupRefusal::read_only: return "read-only";
    case BackupRefusal::no_world: return "no-world";
    case BackupRefusal::not_latest: return "not-latest";
    case BackupRefusal::not_last_host: return "not-last-host";
    case BackupRefusal::unavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace vantrel::game::host
