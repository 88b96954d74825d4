#include "game/host/backup/restore_world.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "core/backup/state.hpp"
#include "core/backup/world_folders.hpp"
#include "core/reporting/redact.hpp"
#include "core/text/time_stamp.hpp"
#include "core/unicode.hpp"
#include "game/host/backup/repository.hpp"
#include "game/host/backup/requests.hpp"
#include "game/host/backup/restic_cause.hpp"
#include "game/host/backup/restore_choice.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/backup/world_folder.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/listing.hpp"
#include "supervisor/restic/output_text.hpp"
#include "supervisor/restic/restore.hpp"
#include "supervisor/restic/restore/folders.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/repair.hpp"
#include "supervisor/restic/snapshots.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
namespace restic = supervisor::restic;
using core::json::Value;

// A backup of the same server that is still running gets this long to end after the host
// asked it to cancel; the restore goes on either way.
constexpr std::chrono::seconds restore_backup_wait{30};
constexpr auto restore_sample_window = std::chrono::seconds(2);
constexpr auto restore_speed_after = std::chrono::seconds(1);
constexpr double restore_megabyte = 1'000'000.0;

// Tells the host that the restore ended without anything to go on with, unless the job
// disarmed it to send its own last message. It also fires when the job is unwound. It
// holds the job's claim on the server folder, which goes before the host hears the end,
// so that the start that waited for the restore can take it.
class RestoreEndGuard {
 public:
  explicit RestoreEndGuard(const RestoreJob& job) : job_(job) {}
  RestoreEndGuard(const RestoreEndGuard&) = delete;
  RestoreEndGuard& operator=(const RestoreEndGuard&) = delete;
  ~RestoreEndGuard() {
    claim.reset();
    if (armed_) job_.host.finished(job_.server_id);
  }
  void disarm() { armed_ = false; }

  std::optional<runner::ServerFolderClaim> claim;
  // The restore's state kept on disk while it runs, for the next host should this one end
  // first; dropped once its end is kept in its place.
  std::optional<std::filesystem::path> running_report;

 private:
  const RestoreJob& job_;
  bool armed_ = true;
};

std::string restore_missing_folder(const std::string& snapshot_id, const std::string& name) {
  return fmt::format("restic restore failed: snapshot {} has no {} folder to restore", snapshot_id, name);
}

// The last non-empty piece of a recorded path, cut at both kinds of separator.
std::optional<std::string> restore_folder_name(std::string_view path) {
  std::optional<std::string> last;
  while (!path.empty()) {
    const std::size_t cut = path.find_first_of("/\\");
    const std::string_view piece = path.substr(0, cut);
    if (!piece.empty()) last = std::string(piece);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return last;
}

struct FoundFolder {
  std::string reference;
  restic::SnapshotListing listing;
};

// The server folder somewhere in the snapshot when it is not at its recorded path (a
// snapshot made where paths are written differently): the first folder of that name.
std::expected<FoundFolder, std::string> restore_search_snapshot(const restic::ResticConfig& config,
                                                                const std::string& snapshot_id,
                                                                const std::string& name) {
  // The first folder of that name, taken as the lines come: the whole snapshot's listing
  // can be far longer than what a run keeps.
  std::optional<std::string> found;
  const auto take = [&](std::string_view line) {
    if (found) return;
    const Value node = Value::parse(line, nullptr, false);
    if (!node.is_object()) return;
    const auto type = node.find("type");
    const auto node_name = node.find("name");
    const auto path = node.find("path");
    if (type == node.end() || *type != "dir" || node_name == node.end() || *node_name != name || path == node.end() ||
        !path->is_string()) {
      return;
    }
    found = path->get<std::string>();
  };
  auto listed = restic::restic_run(config, {"ls", "--json", "--no-lock", "--recursive", "--", snapshot_id}, take,
                                   restic::restic_never_cancelled);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->succeeded()) return std::unexpected(restore_missing_folder(snapshot_id, name));
  if (found) {
    std::string reference = snapshot_id + ":" + core::backup::backup_include_path(*found);
    auto listing = restic::restic_ls(config, reference);
    if (!listing) return std::unexpected(listing.error());
    if (!*listing) return std::unexpected(restore_missing_folder(snapshot_id, name));
    return FoundFolder{std::move(reference), std::move(**listing)};
  }
  return std::unexpected(restore_missing_folder(snapshot_id, name));
}

// Finds the snapshot and its server folder, unpacks it beside the server folder and puts
// it in place. Gives the id of the snapshot restored.
std::expected<std::string, std::string> restore_snapshot_into_folder(const fs::path& server_dir,
                                                                     const restic::ResticConfig& config,
                                                                     const std::optional<std::string>& requested,
                                                                     RestoreProgress& progress,
                                                                     const fs::path& scratch) {
  auto found = restic::restic_snapshots(config, requested, restic::restic_never_cancelled);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("restic restore: the repository has no such snapshot"));
  const restic::ResticSnapshot& snapshot = **found;
  if (snapshot.paths.empty()) return std::unexpected(std::string("restic restore: the snapshot has no recorded path"));
  const auto name = restore_folder_name(snapshot.paths.front());
  if (!name) return std::unexpected(std::string("This backup does not contain a server folder to restore."));

  FoundFolder folder;
  folder.reference = snapshot.id + ":" + core::backup::backup_include_path(snapshot.paths.front());
  auto listing = restic::restic_ls(config, folder.reference);
  if (!listing) return std::unexpected(listing.error());
  if (*listing) {
    folder.listing = std::move(**listing);
  } else {
    auto searched = restore_search_snapshot(config, snapshot.id, *name);
    if (!searched) return std::unexpected(searched.error());
    folder = std::move(*searched);
  }
  if (folder.listing.entries == 0) return std::unexpected(restore_missing_folder(snapshot.id, *name));

  std::uint64_t expected_bytes = 0;
  for (const auto& file : folder.listing.files) expected_bytes += file.size;

  (void)restic::restore_remove_tree(scratch);
  std::error_code error;
  fs::create_directories(scratch, error);
  if (error) return std::unexpected(restic::scratch_folder_error(error));

  restic::RestoreRequest request{
      config,
      folder.reference,
      scratch,
      expected_bytes,
      [&progress](const restic::ResticProgress& report) { restore_progress(progress, report); },
      restic::restic_ignore_line,
      restic::restic_never_cancelled,
      std::move(folder.listing),
      server_dir,
  };
  auto restored = restic::restic_restore(request);
  (void)restic::restore_remove_tree(scratch);
  if (!restored) return std::unexpected(restored.error());
  return snapshot.id;
}

// Undoes or finishes what an interrupted restore left. Error, when its journal could not
// be dealt with (then nothing more may be done to the folder): the job's failure text.
std::expected<void, std::string> restore_repair_folder(const RestoreJob& job, const fs::path& server_dir) {
  auto repaired = restic::repair_interrupted_restore(server_dir);
  if (!repaired) {
    emit_backup_log_line(job.host, job.server_id,
                         "A world left by an interrupted restore could not be put back: " + repaired.error().text);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(server_dir / restic::restore_journal_name, error))) return {};
    std::string failure =
        "An earlier restore of this server folder was interrupted and could not be undone, so nothing more was "
        "changed.";
    if (!repaired.error().remedy.empty()) failure += " " + repaired.error().remedy;
    return std::unexpected(std::move(failure));
  }
  for (const auto& line : restic::restore_repair_lines(*repaired)) emit_backup_log_line(job.host, job.server_id, line);
  return {};
}

// Empty, or holding nothing but the lock this job took on it.
bool restore_folder_empty(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return true;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (entries->path().filename() != runner::kServerFolderLockFile) return false;
  }
  return true;
}

void restore_write_marker(const RestoreJob& job, const std::string& snapshot_id) {
  const Value marker{{"deviceId", job.device_id},
                     {"restoredAt", core::format_utc_timestamp(std::chrono::system_clock::now())},
                     {"snapshotId", snapshot_id}};
  // A marker that cannot be written only makes the next start less sure of its world.
  (void)supervisor::write_file_atomically(fs::path(job.settings.working_dir) / ".vantrel-restore.json", marker.dump(2));
}

void restore_go_on(RestoreJob& job, RestoreEndGuard& guard) {
  guard.disarm();
  guard.claim.reset();
  job.host.result(RestoreContinuation{std::move(job.settings), std::move(job.server_id), std::move(job.command),
                                      std::move(job.request), job.client});
}

void restore_fail(RestoreJob& job, RestoreEndGuard& guard, const std::string& full_error,
                  const std::optional<std::string>& requested) {
  // A tool's whole output can run to pages; the person is shown its first line.
  const std::string error(restic::restic_first_line(full_error));
  if (error != full_error) supervisor::log("[restore {}] {}", job.server_id, full_error);
  guard.claim.reset();
  core::backup::BackupState state;
  state.operation = core::backup::BackupOperation::restore;
  state.state = core::backup::BackupPhase::failed;
  state.snapshot_id = requested;
  state.error = core::reporting::redact_sensitive_text(error);
  start_backup_state_report_job(job.reports, job.server_id, std::move(state));
  drop_running_report(guard.running_report);

  // A cause restic named is told in the product's words; the service has restic's.
  const auto cause = restic_cause(error);
  const std::string told = cause ? std::string(restic_cause_clause(*cause)) + "." : error;
  // Only a start has a server that now will not run.
  const bool restore_request = job.command == "restore";
  const std::string plain = "The world could not be restored from its backup: " + told;
  const auto failure_event = [&](const std::string& message) {
    return Value{{"event", "error"}, {"serverId", job.server_id}, {"code", "restore_failed"}, {"message", message}};
  };
  job.host.broadcast(failure_event(restore_request ? plain
                                                   : "The world could not be restored from its backup, so "
                                                     "the server was not started: " +
                                                         told));
  if (restore_request) {
    Value reply = failure_event(plain);
    if (job.req_id) reply["reqId"] = *job.req_id;
    job.host.reply(job.client, std::move(reply));
  } else {
    job.host.broadcast(Value{{"event", "server-stopped"}, {"serverId", job.server_id}, {"code", nullptr}});
  }
  guard.disarm();
  job.host.finished(job.server_id);
}

void restore_world_steps(RestoreJob& job, RestoreEndGuard& guard) {
  (void)wait_backup_finished(job.reports, job.server_id, restore_backup_wait);
  // A server kept on another disk through a link is restored there, its scratch folder
  // beside it on that disk.
  const fs::path server_dir = server_folder_behind_link(job.settings.working_dir);
  // No run may start in the folder, or repair it, while the restore changes it.
  auto claimed = runner::claim_server_folder(server_dir);
  if (!claimed) return restore_fail(job, guard, claimed.error().message, std::nullopt);
  guard.claim.emplace(std::move(*claimed));
  if (auto repaired = restore_repair_folder(job, server_dir); !repaired) {
    return restore_fail(job, guard, repaired.error(), std::nullopt);
  }
  auto config = make_restic_config(job.settings);
  // restic's retries of a repository it cannot get through to are told in the console as
  // they come; the run gives up on it in the end, and the restore fails with why.
  config.on_retry = [&job](const restic::ResticRetryNotice& notice) {
    note_repository_give_up(job.reports, RepositoryWork::restore, job.server_id, notice.gives_up_at);
    if (notice.sentence.empty()) return;
    supervisor::log("[restore {}] {}", job.server_id, notice.sentence);
    emit_backup_log_line(job.host, job.server_id, notice.sentence);
  };

  std::optional<std::string> requested;
  std::string mode_text;
  if (job.snapshot && !core::unicode::trim_white_space(*job.snapshot).empty()) {
    requested = job.snapshot;
    mode_text = fmt::format("Rolling back to snapshot {}\u2026", *job.snapshot);
  } else {
    auto latest = restic::restic_snapshots(config, std::nullopt, restic::restic_never_cancelled);
    // A repository that cannot be read is not an empty one: going on with the local world
    // could make its backup the newest over a newer world saved elsewhere.
    if (!latest) return restore_fail(job, guard, latest.error(), requested);
    if (!*latest) return restore_go_on(job, guard);
    const auto choice =
        choose_restore_source(std::nullopt, *latest, job.device_id, server_has_world(server_dir),
                              restore_folder_empty(server_dir), read_restore_marker(server_dir, job.device_id));
    const auto* restore = std::get_if<RestoreLatest>(&choice);
    if (restore == nullptr) return restore_go_on(job, guard);
    mode_text = restore->reason == RestoreReason::OtherDevice
                    ? "Restoring latest world (backed up by another device)\u2026"
                    : "Server directory empty \u2014 restoring from backup\u2026";
  }
  emit_backup_log_line(job.host, job.server_id, mode_text);
  {
    core::backup::BackupState cut_short;
    cut_short.operation = core::backup::BackupOperation::restore;
    cut_short.state = core::backup::BackupPhase::failed;
    cut_short.snapshot_id = requested;
    cut_short.error = std::string(kRestoreCutShort);
    guard.running_report = keep_running_report(job.reports, job.server_id, cut_short);
  }

  RestoreProgress progress;
  progress.console_line = [&job](std::string_view text) { emit_backup_log_line(job.host, job.server_id, text); };
  const fs::path scratch = restore_scratch_folder(server_dir);

  auto restored = restore_snapshot_into_folder(server_dir, config, requested, progress, scratch);
  if (!restored) return restore_fail(job, guard, restored.error(), requested);

  restore_write_marker(job, *restored);
  emit_backup_log_line(job.host, job.server_id, requested ? "Rollback complete." : "World restored.");
  double seconds = 0.0;
  {
    std::lock_guard started_guard(progress.started_lock);
    if (progress.started) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *progress.started).count();
    }
  }
  const std::uint64_t bytes = progress.bytes_restored.load();
  const auto marker = read_restore_marker(server_dir, job.device_id);
  job.host.broadcast(Value{{"event", "restore-complete"},
                           {"serverId", job.server_id},
                           {"snapshot", marker ? Value(*marker) : Value(nullptr)},
                           {"bytes", bytes},
                           {"seconds", std::isfinite(seconds) ? Value(seconds) : Value(nullptr)}});

  core::backup::BackupState state;
  state.operation = core::backup::BackupOperation::restore;
  state.state = core::backup::BackupPhase::complete;
  state.snapshot_id = requested;
  state.bytes = bytes;
  state.duration_seconds = seconds;
  if (seconds > 0.0) state.speed_bps = static_cast<double>(bytes) / seconds;
  start_backup_state_report_job(job.reports, job.server_id, std::move(state));
  drop_running_report(guard.running_report);

  restore_go_on(job, guard);
}

std::int64_t restore_whole_percent(double fraction) {
  const double percent = std::floor(fraction * 100.0);
  if (std::isnan(percent)) return 0;
  if (percent >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (percent <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(percent);
}

}  // namespace

void restore_world(RestoreJob job) {
  // The job's last message takes its server id along.
  const std::string server_id = job.server_id;
  const HostReports reports = job.reports;
  RestoreEndGuard guard(job);
  try {
    restore_world_steps(job, guard);
  } catch (const std::exception& failure) {
    supervisor::log("[restore {}] The restore stopped unexpectedly: {}", job.server_id, failure.what());
  } catch (...) {
    supervisor::log("[restore {}] The restore stopped unexpectedly.", job.server_id);
  }
  note_repository_give_up(reports, RepositoryWork::restore, server_id, std::nullopt);
}

void restore_progress(RestoreProgress& progress, const restic::ResticProgress& report) {
  restore_progress(progress, report, std::chrono::steady_clock::now());
}

void restore_progress(RestoreProgress& progress, const restic::ResticProgress& report, RestoreProgress::Instant now) {
  const std::uint64_t done = report.bytes_done;
  if (done == 0) return;
  {
    std::lock_guard started_guard(progress.started_lock);
    if (!progress.started) progress.started = now;
  }
  progress.bytes_restored.store(done);

  std::lock_guard samples_guard(progress.samples_lock);
  auto& samples = progress.samples;
  samples.emplace_back(now, done);
  while (samples.size() > 1) {
    const auto oldest = samples.front().first;
    if (oldest > now || now - oldest <= restore_sample_window) break;
    samples.pop_front();
  }

  const std::int64_t percent = restore_whole_percent(report.fraction);
  if (percent <= progress.last_percent.load()) return;
  progress.last_percent.store(percent);

  std::string speed;
  const auto& [oldest_at, oldest_bytes] = samples.front();
  if (oldest_bytes < done && now - oldest_at >= restore_speed_after) {
    const double elapsed = std::chrono::duration<double>(now - oldest_at).count();
    speed = fmt::format(" \u2014 {:.1f} MB/s", static_cast<double>(done - oldest_bytes) / elapsed / restore_megabyte);
  }
  progress.console_line(fmt::format("Downloading world\u2026 {}% ({:.0f} / {:.0f} MB){}", percent,
                                    static_cast<double>(done) / restore_megabyte,
                                    static_cast<double>(report.bytes_total) / restore_megabyte, speed));
}

void emit_backup_log_line(const RestoreSender& host, std::string_view server_id, std::string_view text) {
  host.broadcast(backup_log_line_event(server_id, text));
}

fs::path restore_scratch_folder(const fs::path& server_dir) { return restic::restore_scratch_folder(server_dir); }

}  // namespace vantrel::game::host_reports
