#include "game/host/backup/progress.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/reporting/redact.hpp"
#include "core/unicode.hpp"
#include "game/host/backup/restic_cause.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/repository/retry.hpp"
#include "supervisor/restic/runner.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace restic = supervisor::restic;
using core::json::Value;

constexpr std::string_view kStorageFullSentence =
    "This server's backup storage is full. Delete older backups to make room.";
// What a failure is told as when restic named no cause of its own: the repository was not
// reached, or answered what restic could not take.
constexpr std::string_view kBackupDidNotFinish = "The backup didn't finish. Check your connection and try again.";

void backup_console_line(const BackupJob& job, std::string_view text) {
  job.events(backup_log_line_event(job.server_id, text));
}

}  // namespace

void emit_backup_progress(const BackupJob& job, Value phase_keys) {
  const bool storage_full = phase_keys.contains("reason") && phase_keys["reason"] == "storage_full";
  if (storage_full) {
    job.events(Value{{"event", "backup-blocked"}, {"serverId", job.server_id}, {"reason", "storage_full"}});
  }
  phase_keys["event"] = "backup-progress";
  phase_keys["serverId"] = job.server_id;
  phase_keys["manual"] = job.manual;
  job.events(std::move(phase_keys));
}

void log_backup_line(const BackupJob& job, std::string_view text) {
  supervisor::log("[backup {}] {}", job.server_id, text);
  backup_console_line(job, text);
}

core::backup::BackupState report_backup_failure(const BackupJob& job, const std::string& error,
                                                std::optional<std::string> sentence) {
  const std::string lower = core::unicode::to_ascii_lower(error);
  const bool limited = job.settings.config.max_bytes && *job.settings.config.max_bytes != 0;
  const bool storage_full = limited && lower.find("unexpected http response (403)") != std::string::npos;
  backup_stderr_line(job, error);
  if (storage_full) {
    log_backup_line(job, "Backup failed: this server's backup storage is full. Delete older backups to make room.");
    emit_backup_progress(job, Value{{"phase", "failed"}, {"error", kStorageFullSentence}, {"reason", "storage_full"}});
  } else {
    log_backup_line(job, fmt::format("Backup failed: {}", error));
    // A cause restic named (a password the repository does not take, a repository locked
    // by another run) is nothing the connection can mend, and asking to check it would send
    // people looking in the wrong place.
    const auto cause = restic_cause(error);
    // The runner's own refusals are written for the person: a repository address that is
    // not one Vantrel uses, or a repository given up on, which names its host and why.
    const bool said_by_runner = error == restic::restic_address_refused || restic::restic_retry_text(error);
    if (!sentence && said_by_runner) sentence = error;
    if (!sentence) sentence = cause ? restic_cause_backup_sentence(*cause) : std::string(kBackupDidNotFinish);
    emit_backup_progress(job, Value{{"phase", "failed"}, {"error", std::move(*sentence)}});
  }
  core::backup::BackupState state;
  state.operation = core::backup::BackupOperation::backup;
  state.state = core::backup::BackupPhase::failed;
  state.error = core::reporting::redact_sensitive_text(error);
  return state;
}

}  // namespace vantrel::game::host_reports
