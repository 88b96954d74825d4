#include "game/host/backup/steps.hpp"

#include <cmath>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/reporting/redact.hpp"
#include "core/unicode.hpp"
#include "game/host/backup/exclusions.hpp"
#include "game/host/backup/progress.hpp"
#include "game/host/backup/repository.hpp"
#include "game/host/backup/unread_files.hpp"
#include "game/host/backup/world_checks.hpp"
#include "game/host/backup/world_folder.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/forget.hpp"
#include "supervisor/restic/output_text.hpp"
#include "supervisor/restic/progress.hpp"
#include "supervisor/restic/repository/retry.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/repair.hpp"
#include "supervisor/restic/stale_lock.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
namespace restic = supervisor::restic;
using core::json::Value;

// What retention is told as when a cancel ended restic's pruning.
constexpr std::string_view kRetentionSkipped = "retention prune skipped: the backup was cancelled.";

// Why a restic run that did not succeed ended, as the log, the service and the person read
// it: the signal that ended it, or its last words, or its exit code when it said none.
std::string restic_failure_reason(const restic::ResticOutput& output) {
  std::string reason = restic::restic_failure_text(output);
  return reason.empty() ? describe_exit_status(output.exit_code) : reason;
}

std::vector<std::string> backup_command(const BackupJob& job, const fs::path& folder,
                                        const std::vector<BackupExclusion>& exclusions) {
  std::vector<std::string> args{"backup", backup_path_text(folder), "--host", job.device_id, "--tag",
                                "native", "--skip-if-unchanged",    "--json"};
  for (const auto& exclusion : exclusions) {
    args.emplace_back("--exclude");
    // A name at the top is a path of the folder restic is given, or it would match nothing.
    args.push_back(exclusion.anywhere ? exclusion.pattern : backup_path_text(folder / exclusion.pattern));
  }
  return args;
}

bool backup_source_missing(const std::string& error) {
  const std::string lower = core::unicode::to_ascii_lower(error);
  return lower.find("all source directories") != std::string::npos ||
         lower.find("all source files") != std::string::npos;
}

// A snapshot restic made of a world that was not the one looked at, or not whole, is
// forgotten, so that no restore takes it for the newest world (retention then counts only
// whole ones); its data goes with the next prune. What stood in the way when it could not
// be, told in the refusal: `left` says what the snapshot left standing lacks.
void forget_unsound_snapshot(const BackupJob& job, const restic::ResticConfig& config,
                             const std::optional<BackupSummary>& summary, BackupRefused& refused,
                             std::string_view left) {
  if (!summary || !summary->snapshot_id) return;
  const std::string& id = *summary->snapshot_id;
  // Not cancelled: a snapshot left standing is what a restore on another computer brings
  // back.
  auto forgot = restic::restic_forget_snapshot(config, id, job.server_id, restic::restic_never_cancelled);
  std::optional<std::string> why;
  if (!forgot) {
    why = forgot.error();
  } else if (!forgot->succeeded()) {
    why = restic_failure_reason(*forgot);
  }
  if (why) {
    refused.error += fmt::format(" The snapshot restic made of it, {}, could not be removed: {}", id, *why);
    refused.sentence += fmt::format(" The backup made meanwhile could not be removed, and {}.", left);
  }
}

// The world restic read no longer passes the look: its snapshot goes, and the backup fails.
core::backup::BackupState refuse_changed_world(const BackupJob& job, const restic::ResticConfig& config,
                                               const std::optional<BackupSummary>& summary, BackupRefused refused,
                                               std::string_view left = "holds the link but not what it leads to") {
  forget_unsound_snapshot(job, config, summary, refused, left);
  return report_backup_failure(job, refused.error, std::move(refused.sentence));
}

// A restore cut short is undone (or finished) first: a folder in the middle of one holds
// neither world whole. What the repair did is told in the backup's events as it is before
// a start. A folder that a run holds is backed up as it is.
std::expected<void, BackupRefused> repair_before_backup(const BackupJob& job) {
  const fs::path folder(job.settings.working_dir);
  auto claim = runner::claim_server_folder(folder);
  if (!claim) return {};
  auto repaired = restic::repair_interrupted_restore(folder);
  if (repaired) {
    for (const auto& line : restic::restore_repair_lines(*repaired)) log_backup_line(job, line);
    return {};
  }
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder / restic::restore_journal_name, error))) return {};
  std::string sentence =
      "This server was not backed up: a restore of its world was interrupted and what it left could not be put "
      "right, so the folder may hold part of each world.";
  if (!repaired.error().remedy.empty()) sentence += " " + repaired.error().remedy;
  return std::unexpected(BackupRefused{
      "An earlier restore of this server folder was interrupted and could not be undone: " + repaired.error().text,
      std::move(sentence)});
}

// The state of a backup that restic completed with `summary`.
core::backup::BackupState backup_complete_state(const std::optional<BackupSummary>& summary) {
  const std::uint64_t added = summary ? summary->data_added : 0;
  const double duration = summary ? summary->total_duration : 0.0;
  core::backup::BackupState state;
  state.operation = core::backup::BackupOperation::backup;
  state.state = core::backup::BackupPhase::complete;
  state.bytes = added;
  state.duration_seconds = duration;
  if (duration > 0) state.speed_bps = static_cast<double>(added) / duration;
  if (summary) state.snapshot_id = summary->snapshot_id;
  return state;
}

}  // namespace

BackupOutcome emit_backup_cancelled(const BackupJob& job) {
  emit_backup_progress(job, Value{{"phase", "cancelled"}});
  return BackupCancelled{};
}

BackupEnd run_backup(const BackupJob& job, std::optional<fs::path>& running) {
  // On disk before anything of the backup is done (the look through a large world takes
  // seconds): a host killed from here on leaves the next host a failed end to tell, and one
  // killed once the snapshot restic made has passed the looks, that snapshot. A backup asked
  // for now kept it before its lease was asked for.
  if (!running) running = keep_backup_cut_short(job.reports, job.server_id);
  if (auto repaired = repair_before_backup(job); !repaired) {
    return {report_backup_failure(job, repaired.error().error, std::move(repaired.error().sentence))};
  }
  const fs::path folder = server_folder_behind_link(job.settings.working_dir);
  const auto exclusions = backup_exclusions(folder);
  WorldMounts mounts_before;
  WorldNodes nodes_before;
  if (auto refused = world_not_held(folder, exclusions, &mounts_before, &nodes_before)) {
    return {report_backup_failure(job, refused->error, std::move(refused->sentence))};
  }
  supervisor::log("Backing up {}.", job.server_id);
  auto config = make_restic_config(job.settings);
  // The phase keys of the last progress event: a retry is told as progress of that phase.
  Value phase_now{{"phase", "preparing"}};
  config.on_retry = [&](const restic::ResticRetryNotice& notice) {
    note_repository_give_up(job.reports, RepositoryWork::backup, job.server_id, notice.gives_up_at);
    if (notice.sentence.empty()) return;
    log_backup_line(job, notice.sentence);
    Value told = phase_now;
    told["message"] = notice.sentence;
    emit_backup_progress(job, std::move(told));
  };
  emit_backup_progress(job, Value{{"phase", "preparing"}});
  log_backup_line(job, "Backing up world\u2026");

  const auto made = ensure_backup_repository(job, config);
  if (!made) {
    if (const auto* failed = std::get_if<RepositoryCheckFailed>(&made.error())) {
      return {report_backup_failure(job, failed->error, failed->sentence)};
    }
    return {emit_backup_cancelled(job)};
  }
  if (backup_cancel_raised(job)) return {emit_backup_cancelled(job)};
  // Unlocking clears stale locks of runs that were cut short; a repository this job has
  // just made had no runs before, so it holds none and the restic start is saved.
  if (!*made) {
    unlock_backup_repository(job, config);
    if (backup_cancel_raised(job)) return {emit_backup_cancelled(job)};
  }

  const auto args = backup_command(job, folder, exclusions);
  std::int64_t last_percent = -1;
  UnreadFiles unread;
  auto on_progress = restic::parse_restic_progress(
      [&](const restic::ResticProgress& progress) {
        const std::int64_t percent = backup_whole_percent(progress.fraction);
        if (percent <= last_percent) return;
        last_percent = percent;
        Value fraction = std::isfinite(progress.fraction) ? Value(progress.fraction) : Value(nullptr);
        phase_now = Value{{"phase", "uploading"},
                          {"percent", std::move(fraction)},
                          {"bytesDone", progress.bytes_done},
                          {"totalBytes", progress.bytes_total}};
        emit_backup_progress(job, phase_now);
      },
      [&](std::string_view line) { backup_stderr_line(job, line); });
  const auto on_line = [&](std::string_view line) {
    if (!note_unread_file(unread, line)) on_progress(line);
  };
  const auto cancelled = [&] { return backup_cancel_raised(job); };

  std::optional<restic::ResticOutput> done;
  // restic saved a snapshot without some files it could not read.
  std::optional<restic::ResticOutput> partial;
  std::string error;
  int waits = 0;
  bool lock_cleared = false;
  // What the person is told when a signal ended restic from outside (the out-of-memory
  // killer): nothing of it is about the connection.
  std::optional<std::string> sentence;
  while (true) {
    auto run = restic::restic_run(config, args, on_line, cancelled);
    if (!run) {
      error = run.error();
      break;
    }
    if (run->succeeded()) {
      done = std::move(*run);
      break;
    }
    if (run->exit_code == kResticSomeFilesUnread) {
      partial = std::move(*run);
      break;
    }
    if (backup_cancel_raised(job)) {
      error = kBackupCancelled;
      break;
    }
    if (waits < kBackupCredentialWaits && restic::restic_output_unauthorized(run->stderr_text)) {
      backup_stderr_line(job, "Waiting for backup credentials to activate (401); retrying...");
      if (!credential_pause(job)) {
        error = kBackupCancelled;
        break;
      }
      ++waits;
      continue;
    }
    if (!lock_cleared) {
      auto cleared = restic::clear_stale_restic_lock(config, *run, job.server_id, cancelled);
      if (cleared && *cleared) {
        lock_cleared = true;
        continue;
      }
      error = cleared ? "restic backup failed: " + restic_failure_reason(*run) : cleared.error();
      if (cleared && run->end_signal) sentence = std::string(kResticEndedWithoutAWord);
      break;
    }
    error = "restic backup failed: " + restic_failure_reason(*run);
    if (run->end_signal) sentence = std::string(kResticEndedWithoutAWord);
    break;
  }
  if (partial) {
    // Never left for a restore or retention to take, cancelled or not: it lacks what
    // restic could not read.
    auto refused = unread_files_refusal(unread, folder, restic_failure_reason(*partial));
    const auto made_partly = read_backup_summary(partial->stdout_text);
    if (backup_cancel_raised(job)) {
      forget_unsound_snapshot(job, config, made_partly, refused, "lacks those files");
      return {emit_backup_cancelled(job)};
    }
    return {refuse_changed_world(job, config, made_partly, std::move(refused), "lacks those files")};
  }
  if (!done) {
    // A run that gave up on its repository has failed, whatever asked the backup to stop
    // while restic ended: why it failed says more than the stop.
    const bool given_up = restic::restic_retry_text(error);
    if ((backup_cancel_raised(job) && !given_up) || backup_source_missing(error)) return {emit_backup_cancelled(job)};
    return {report_backup_failure(job, error, std::move(sentence))};
  }

  auto summary = read_backup_summary(done->stdout_text);
  // restic read the world seconds after the look, minutes when the repository answered late:
  // a link turned out of the folder meanwhile, or a disk gone from under one, leaves a
  // snapshot that holds the link alone and passes for the newest world. The world is looked
  // through again now that restic has read it, before retention could count that snapshot.
  WorldMounts mounts_after;
  if (auto changed = world_not_held(folder, exclusions, &mounts_after)) {
    return {refuse_changed_world(job, config, summary, std::move(*changed))};
  }
  // A disk unmounted from under a part of the world meanwhile leaves a folder of the same
  // name in its place, which restic read as the world; a disk, or a folder of the same disk,
  // mounted over a part hid what restic may have read.
  if (auto moved = world_mount_changed(mounts_before, mounts_after, folder)) {
    return {refuse_changed_world(job, config, summary, std::move(*moved))};
  }
  // A look after the read sees only what stands then, and a folder it met before through
  // another name it does not enter again: what restic read is held against what the first
  // look saw, name by name, files too (a file, or a folder of the same world, mounted over
  // a part and taken away again leaves no other trace).
  if (summary && summary->snapshot_id) {
    if (auto other = world_read_differs(config, *summary->snapshot_id, folder, nodes_before)) {
      return {refuse_changed_world(job, config, summary, std::move(*other),
                                   "may hold something other than the world looked at")};
    }
  }
  // The snapshot holds the world the looks saw: from here on it is what the next host tells,
  // should this one end before the backup does. (Until now a host cut short leaves the
  // failed end: a snapshot no look has checked is never told as the newest world.)
  if (summary && summary->snapshot_id) {
    running = keep_running_report(job.reports, job.server_id, backup_complete_state(summary), running);
  }
  // Once restic has made the snapshot, a late cancellation only skips retention: the
  // snapshot exists and is reported.
  const bool late_cancel = backup_cancel_raised(job);
  std::optional<std::string> warning;
  if (!late_cancel) {
    phase_now = Value{{"phase", "pruning"}};
    emit_backup_progress(job, phase_now);
    const auto& keep = job.settings.config.keep;
    if (keep.last || keep.hourly || keep.daily) {
      auto forget = restic::restic_forget(config, keep, job.server_id, cancelled);
      // A cancel while restic pruned ended it: the snapshot stands, and retention waits for
      // the next backup. What restic said as it ended is about the cancel, not the repository.
      if ((!forget || !forget->succeeded()) && backup_cancel_raised(job)) {
        warning = std::string(kRetentionSkipped);
      } else if (!forget) {
        warning = forget.error();
      } else if (!forget->succeeded()) {
        warning = "retention prune failed: " + restic_failure_reason(*forget);
      }
    }
  }

  log_backup_line(job, "Backup complete.");
  const std::uint64_t added = summary ? summary->data_added : 0;
  const double duration = summary ? summary->total_duration : 0.0;
  if (summary && added != 0) {
    const double speed = duration > 0 ? static_cast<double>(added) / duration / 1'000'000.0 : 0.0;
    log_backup_line(job, fmt::format("Uploaded {:.0f} MB in {:.1f}s ({:.1f} MB/s).",
                                     static_cast<double>(added) / 1'000'000.0, duration, speed));
  }
  if (warning) log_backup_line(job, "Warning: " + *warning);

  core::backup::BackupState state = backup_complete_state(summary);
  if (warning) state.error = core::reporting::redact_sensitive_text(*warning);
  return {std::move(state), summary ? summary->total_bytes_processed : 0, summary};
}

}  // namespace vantrel::game::host_reports
