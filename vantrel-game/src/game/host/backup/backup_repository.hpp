// The backup job's steps on its repository: restic's settings from the backup's, the
// repository made when it is not there yet, the pause before restic is tried again on
// credentials that are not active yet, and the stale locks of runs cut short cleared.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "game/host/backup/backup_settings.hpp"
#include "game/host/backup/backup_world.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::game::host_reports {

// How many times a backup waits for credentials that are not active yet before it gives
// up on them.
inline constexpr int kBackupCredentialWaits = 4;

[[nodiscard]] supervisor::restic::ResticConfig make_restic_config(const host_backup::BackupSettings& settings);

// The pause before restic is tried again on credentials that are not active yet. False
// when the backup was cancelled in it: the pause ends there.
[[nodiscard]] bool credential_pause(const BackupJob& job);

// The repository check and the backup were cancelled: they stop there, and say nothing of
// the repository (a check that restic was asked to end did not find it missing).
struct RepositoryCheckCancelled {};

// Why the repository could not be made sure of: the error for the log and the service, and,
// when it is not the guess at the connection, the sentence the person is shown.
struct RepositoryCheckFailed {
  std::string error;
  std::optional<std::string> sentence;
};

// What the person is shown of a restic that a signal ended before it said why (the system's
// out-of-memory killer, or a person's kill): nothing of it is about the connection.
inline constexpr std::string_view kResticEndedWithoutAWord =
    "The backup didn't finish: restic was stopped on this computer before it said why. Try again.";

// Step of the job that makes sure the repository exists: true when this job made it, why
// when it cannot. A cancel ends it at once, in restic's runs and in the pauses between them.
[[nodiscard]] std::expected<bool, std::variant<RepositoryCheckFailed, RepositoryCheckCancelled>>
ensure_backup_repository(const BackupJob& job, const supervisor::restic::ResticConfig& config);

// Clears the stale locks of runs that were cut short; a cancel ends it at once.
void unlock_backup_repository(const BackupJob& job, const supervisor::restic::ResticConfig& config);

}  // namespace vantrel::game::host_reports
