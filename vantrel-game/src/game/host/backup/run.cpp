#include "game/host/backup/run.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/backup/state.hpp"
#include "core/reporting/redact.hpp"
#include "game/host/backup/progress.hpp"
#include "game/host/backup/steps.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/jobs.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host_reports {

bool backup_cancel_raised(const BackupJob& job) { return job.cancel->load(); }

void backup_stderr_line(const BackupJob& job, std::string_view text) {
  supervisor::log("[backup {}] {}", job.server_id, text);
}

namespace {

namespace fs = std::filesystem;
using core::json::Value;

std::optional<std::string> take_cancel_reason(const HostReports& reports, const std::string& server_id) {
  std::lock_guard guard(reports.cancel_reasons->lock);
  auto& reasons = reports.cancel_reasons->value;
  const auto found = reasons.find(server_id);
  if (found == reasons.end()) return std::nullopt;
  std::string reason = std::move(found->second);
  reasons.erase(found);
  return reason;
}

}  // namespace

std::optional<fs::path> keep_backup_cut_short(const HostReports& reports, const std::string& server_id) {
  core::backup::BackupState cut_short;
  cut_short.operation = core::backup::BackupOperation::backup;
  cut_short.state = core::backup::BackupPhase::failed;
  cut_short.error = std::string(kBackupCutShort);
  return keep_running_report(reports, server_id, cut_short);
}

void backup_world(BackupJob job) {
  BackupEnd end{BackupCancelled{}};
  std::optional<fs::path> running = std::move(job.running);
  if (std::error_code error; !fs::is_directory(job.settings.working_dir, error)) {
    // A folder that is gone has nothing to back up.
    end.outcome = emit_backup_cancelled(job);
  } else {
    end = run_backup(job, running);
  }
  // Over, whether restic got through or the job gave up on the repository.
  note_repository_give_up(job.reports, RepositoryWork::backup, job.server_id, std::nullopt);

  if (const auto* state = std::get_if<core::backup::BackupState>(&end.outcome)) {
    if (state->state == core::backup::BackupPhase::complete) {
      supervisor::log("Backed up {}.", job.server_id);
    } else {
      supervisor::log("{}'s backup failed: {}", job.server_id, state->error.value_or(""));
    }
  } else {
    supervisor::log("{}'s backup was cancelled.", job.server_id);
  }
  const auto reason = take_cancel_reason(job.reports, job.server_id);
  std::optional<Value> last_event;
  std::vector<core::backup::BackupState> states;
  // A backup asked for now holds the service's lease, which only a final state gives back.
  if (std::holds_alternative<BackupCancelled>(end.outcome) && (reason || job.manual)) {
    if (reason) last_event = Value{{"phase", "failed"}, {"error", *reason}};
    core::backup::BackupState failed;
    failed.state = core::backup::BackupPhase::failed;
    failed.error = core::reporting::redact_sensitive_text(reason.value_or(std::string(kBackupCancelled)));
    states.push_back(std::move(failed));
  }
  if (auto* state = std::get_if<core::backup::BackupState>(&end.outcome)) {
    if (state->state == core::backup::BackupPhase::complete) {
      Value snapshot = end.summary && end.summary->snapshot_id ? Value(*end.summary->snapshot_id) : Value(nullptr);
      last_event = Value{{"phase", "complete"},
                         {"percent", 1},
                         {"bytesDone", end.total_bytes},
                         {"totalBytes", end.total_bytes},
                         {"snapshotId", std::move(snapshot)},
                         {"bytesAdded", end.summary ? end.summary->data_added : 0}};
    }
    states.push_back(std::move(*state));
  }
  end_backup_then_report(
      job.reports, job.server_id, job.cancel,
      [&] {
        if (last_event) emit_backup_progress(job, std::move(*last_event));
      },
      states, std::move(running));
}

void start_backup_job(const HostReports& reports, const std::string& server_id,
                      const host_backup::BackupSettings& settings, bool manual, BackupEvents events,
                      const std::string& device_id, CancelFlag cancel, std::optional<fs::path> running) {
  BackupJob job{settings, server_id, device_id, std::move(cancel), std::move(events), reports, manual, running};
  BackupJob kept = job;
  if (start_job_thread(fmt::format("{}'s backup", server_id),
                       [job = std::move(job)]() mutable { backup_world(std::move(job)); })) {
    return;
  }
  // It ends as a backup that failed at once: the clients see it fail, the service hears
  // of it (a backup asked for now holds its lease, and is started from its pre-check
  // thread, which may wait for that answer; the loop may not), and its entry goes.
  log_backup_line(kept, fmt::format("Backup failed: {}", kWorkNotStarted));
  emit_backup_progress(kept, Value{{"phase", "failed"}, {"error", kWorkNotStarted}});
  core::backup::BackupState failed;
  failed.operation = core::backup::BackupOperation::backup;
  failed.state = core::backup::BackupPhase::failed;
  failed.error = std::string(kWorkNotStarted);
  if (manual) {
    end_backup_then_report(
        kept.reports, server_id, kept.cancel, [] {}, {std::move(failed)}, std::move(running));
    return;
  }
  start_backup_state_report_job(kept.reports, server_id, std::move(failed));
  drop_running_report(running);
  mark_job_finished(kept.reports, server_id, kept.cancel);
}

void start_backup_on_stop(const HostReports& reports, const std::string& server_id,
                          const host_backup::BackupSettings& settings, BackupEvents events) {
  auto device_id = current_device_id(reports);
  if (!device_id) return;
  auto cancel = new_cancel_flag();
  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value.insert_or_assign(server_id, cancel);
  }
  start_backup_job(reports, server_id, settings, false, std::move(events), *device_id, std::move(cancel));
}

Value backup_log_line_event(std::string_view server_id, std::string_view text) {
  return Value{{"event", "server-log"},
               {"serverId", std::string(server_id)},
               {"stream", "host"},
               {"line", fmt::format("[Backup] {}", text)}};
}

}  // namespace vantrel::game::host_reports
