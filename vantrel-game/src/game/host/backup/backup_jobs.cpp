#include "game/host/backup/backup_jobs.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/backup/backup_state_body.hpp"
#include "game/host/backup/backup_repository.hpp"
#include "game/host/backup/world_folder.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/report_jobs.hpp"
#include "game/host/reports/report_timing.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/log.hpp"
#include "supervisor/restic/snapshots.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host_reports {
namespace {

using core::json::Value;
using host::BackupRefusal;

constexpr auto kBackupCancelWait = std::chrono::seconds(10);
constexpr std::string_view kBackupUnavailable = "Couldn't reach Vantrel. Check your connection and try again.";
constexpr std::string_view kBackupRunning = "Stop the server before backing it up.";
// Nothing was tried: the host cannot ask the web service for a lease until the desktop
// application has handed it the device's credentials.
constexpr std::string_view kBackupWithoutCredentials =
    "The host has no Vantrel credentials yet. Sign in to Vantrel Desktop, then try again.";
constexpr std::string_view kBackupWaitsForItsChecks =
    "Waiting for the backup storage and Vantrel to answer before the backup begins\u2026";

BackupAnswer backup_now_refusal(BackupRefusal reason, std::string_view sentence) {
  return std::pair{reason, std::string(sentence)};
}

// The refusal a lease answer means, or nothing when the backup may go on.
BackupAnswer judge_backup_lease(const BackupPrecheck& job,
                                const std::expected<supervisor::http::Response, supervisor::ApiError>& answer) {
  if (answer) return std::nullopt;
  const auto& error = answer.error();
  if (error.missing_token) return backup_now_refusal(BackupRefusal::unavailable, kBackupUnavailable);
  if (!error.status) return backup_now_refusal(BackupRefusal::unavailable, kBackupUnavailable);
  const long status = *error.status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 400) {
    supervisor::log("This API can't take a lease for {}'s backup; backing up without one.", job.server_id);
    return std::nullopt;
  }
  if (status == 403 || status == 409) {
    const auto body = Value::parse(error.message, nullptr, false);
    if (body.is_object() && body.contains("code") && body["code"].is_string()) {
      const auto code = body["code"].get<std::string>();
      if (code == "server_running") return backup_now_refusal(BackupRefusal::running, kBackupRunning);
      if (code == "not_last_host") {
        return backup_now_refusal(BackupRefusal::not_last_host,
                                  "This server last ran on another computer. Back it up from there.");
      }
    }
    return backup_now_refusal(BackupRefusal::in_progress,
                              "This server is being backed up or maintained. Try again in a few minutes.");
  }
  return backup_now_refusal(BackupRefusal::unavailable, kBackupUnavailable);
}

// The one answer to a backup asked for now. The checks give it when they decide within the
// answer's wait, however long a check blocks (restic on a repository that never answers,
// the lease on a service that does not): past the wait, a watch of its own answers that the
// backup started and tells what it waits for, and a check that refuses it later ends it
// as failed, with the refusal's reason and sentence.
class PrecheckAnswer {
 public:
  explicit PrecheckAnswer(const BackupPrecheck& job)
      : job_(job), due_(std::chrono::steady_clock::now() + report_timing().backup_answer_wait) {
    // Without a watch the checks alone answer, however long they take.
    auto watch = supervisor::spawn_thread(supervisor::ThreadOptions{.name = "backup-answer"}, [this] { watch_due(); });
    if (watch) watch_.emplace(std::move(*watch));
  }
  PrecheckAnswer(const PrecheckAnswer&) = delete;
  PrecheckAnswer& operator=(const PrecheckAnswer&) = delete;
  ~PrecheckAnswer() {
    {
      std::lock_guard guard(lock_);
      ending_ = true;
    }
    changed_.notify_all();
    if (watch_) (void)watch_->join();
  }

  void started() {
    std::lock_guard guard(lock_);
    if (std::exchange(answered_, true)) return;
    job_.reply(std::nullopt);
  }

  // The person's own cancel: the one answer says that the backup started, when nothing
  // was answered yet, and its progress that it was cancelled, as once it runs.
  void cancelled() {
    std::lock_guard guard(lock_);
    if (!std::exchange(answered_, true)) job_.reply(std::nullopt);
    supervisor::log("{}'s backup was cancelled.", job_.server_id);
    job_.events(
        Value{{"event", "backup-progress"}, {"serverId", job_.server_id}, {"manual", true}, {"phase", "cancelled"}});
  }

  void refused(BackupAnswer refusal) {
    std::lock_guard guard(lock_);
    if (!std::exchange(answered_, true)) return job_.reply(std::move(refusal));
    const auto& [reason, sentence] = *refusal;
    supervisor::log("[backup {}] {}", job_.server_id, sentence);
    job_.events(backup_log_line_event(job_.server_id, fmt::format("Backup failed: {}", sentence)));
    job_.events(Value{{"event", "backup-progress"},
                      {"serverId", job_.server_id},
                      {"manual", true},
                      {"phase", "failed"},
                      {"error", sentence},
                      {"reason", std::string(host::backup_refusal_json(reason))}});
  }

 private:
  void watch_due() {
    std::unique_lock guard(lock_);
    if (changed_.wait_until(guard, due_, [this] { return answered_ || ending_; })) return;
    answered_ = true;
    job_.reply(std::nullopt);
    job_.events(Value{{"event", "backup-progress"},
                      {"serverId", job_.server_id},
                      {"manual", true},
                      {"phase", "preparing"},
                      {"message", std::string(kBackupWaitsForItsChecks)}});
  }

  const BackupPrecheck& job_;
  const std::chrono::steady_clock::time_point due_;
  std::mutex lock_;  // guards answered_ and ending_; held while the answer is given
  std::condition_variable changed_;
  bool answered_ = false;
  bool ending_ = false;  // the checks are over: the watch has nothing left to answer
  std::optional<supervisor::ThreadHandle<void>> watch_;
};

}  // namespace

void cancel_backup_job(HostReports reports, std::string server_id, std::function<void(bool)> settled) {
  settled(wait_backup_finished(reports, server_id, kBackupCancelWait));
}

bool backup_world_allowed(const host_backup::BackupSettings& settings) {
  if (settings.config.role && *settings.config.role != "rw") return false;
  return server_has_world(settings.working_dir);
}

std::optional<std::string> read_restore_marker(const std::string& folder, const std::string& device_id) {
  // Far more than its two members take.
  constexpr std::uint64_t kLargestRestoreMarker = 64 * 1024;
  // Renamed into place by the restore: a link at its name is not followed.
  const auto text =
      supervisor::read_record_file(std::filesystem::path(folder) / ".vantrel-restore.json", kLargestRestoreMarker);
  if (!text) return std::nullopt;
  const auto marker = Value::parse(*text, nullptr, false);
  if (!marker.is_object()) return std::nullopt;
  const auto device = marker.find("deviceId");
  const auto snapshot = marker.find("snapshotId");
  if (device == marker.end() || !device->is_string() || *device != device_id) return std::nullopt;
  if (snapshot == marker.end() || !snapshot->is_string()) return std::nullopt;
  return snapshot->get<std::string>();
}

void handle_backup_now(const HostReports& reports, const std::string& server_id,
                       const host_backup::BackupSettings& settings, BackupNowReply reply, BackupEvents events) {
  std::optional<std::string> device_id;
  std::optional<ApiCredentials> credentials;
  {
    std::lock_guard device_guard(reports.device_id->lock);
    std::lock_guard credentials_guard(reports.credentials->lock);
    device_id = reports.device_id->value;
    credentials = reports.credentials->value;
  }
  if (!device_id || !credentials) {
    return reply(backup_now_refusal(BackupRefusal::unavailable, kBackupWithoutCredentials));
  }
  // restic would refuse it anyway; what the person hears is why, not a guess at the network.
  if (!supervisor::restic::restic_repository_accepted(settings.config.repo)) {
    return reply(backup_now_refusal(BackupRefusal::unavailable, supervisor::restic::restic_address_refused));
  }
  if (settings.config.role && *settings.config.role != "rw") {
    return reply(
        backup_now_refusal(BackupRefusal::read_only, "Your plan doesn't include new backups for this server."));
  }
  if (!server_has_world(settings.working_dir)) {
    return reply(backup_now_refusal(BackupRefusal::no_world, "There's no world on this computer to back up."));
  }
  auto cancel = new_cancel_flag();
  {
    std::lock_guard guard(reports.running_backups->lock);
    if (!reports.running_backups->value.try_emplace(server_id, cancel).second) {
      return reply(backup_now_refusal(BackupRefusal::in_progress, "This server is already being backed up."));
    }
  }
  BackupPrecheck job{settings, server_id, std::move(*device_id), std::move(*credentials),
                     cancel,   reports,   std::move(events),     reply};
  if (start_job_thread(fmt::format("the checks before {}'s backup", server_id),
                       [job = std::move(job)]() mutable { backup_precheck_job(std::move(job)); })) {
    return;
  }
  // No lease was asked for yet: the backup's entry goes, and the client hears why.
  mark_job_finished(reports, server_id, cancel);
  reply(backup_now_refusal(BackupRefusal::unavailable, kWorkNotStarted));
}

void backup_precheck_job(BackupPrecheck job) {
  PrecheckAnswer answer(job);
  // The end kept on disk for the next host from before the lease is asked for: should this
  // host end at any moment after, the service that heard the backup start hears how it ended.
  std::optional<std::filesystem::path> running;
  const auto refuse = [&](BackupAnswer refusal) {
    drop_running_report(running);
    mark_job_finished(job.reports, job.server_id, job.cancel);
    answer.refused(std::move(refusal));
  };
  // A cancel ends the checks at once. The person's own is told as a cancel, as it is once
  // the backup runs; one the host raised for a start or a restore of the server, as a
  // server that runs. A lease that may have been granted is given back by a failed state.
  const auto end_for_cancel = [&](bool lease_may_be_held) {
    const bool asked = backup_cancel_asked(job.reports, job.cancel);
    std::vector<core::backup::BackupState> given_back;
    if (lease_may_be_held) {
      core::backup::BackupState failed;
      failed.state = core::backup::BackupPhase::failed;
      failed.error = std::string(asked ? kBackupCancelled : kBackupRunning);
      given_back.push_back(std::move(failed));
    }
    end_backup_then_report(
        job.reports, job.server_id, job.cancel,
        [&] {
          if (asked) return answer.cancelled();
          answer.refused(backup_now_refusal(BackupRefusal::running, kBackupRunning));
        },
        given_back, std::move(running));
  };
  const auto cancelled = [&cancel = *job.cancel] { return cancel.load(); };
  auto config = make_restic_config(job.settings);
  // A repository that cannot be reached right now is not waited for here (the look is
  // skipped as for any failure), but by the backup itself, whose progress tells why it
  // waits and which gives up on it in the end. One that is reached and slow to answer is
  // waited for, behind the answer once its wait has passed: a newer world of another
  // computer must still keep this one from becoming the newest.
  // A cancel (a start of the server among them) ends that wait: nothing is taken yet.
  config.retry_limit = std::chrono::milliseconds(0);
  config.give_up_on_waits = false;
  auto newest = supervisor::restic::restic_snapshots(config, std::nullopt, cancelled);
  if (cancelled()) return end_for_cancel(false);
  if (newest && *newest && (*newest)->hostname != job.device_id &&
      read_restore_marker(job.settings.working_dir, job.device_id) != (*newest)->id) {
    return refuse(
        backup_now_refusal(BackupRefusal::not_latest,
                           "Another computer saved a newer world. Start the server here first to bring it over."));
  }

  core::backup::BackupState lease;
  lease.operation = core::backup::BackupOperation::backup;
  lease.state = core::backup::BackupPhase::started;
  // In the server's line of backup reports: after the end of any backup of it before this one.
  const BackupReportTurn turn = take_backup_report_turn(job.reports, job.server_id);
  if (cancelled()) return end_for_cancel(false);
  running = keep_backup_cut_short(job.reports, job.server_id);
  // A cancel ends the wait for the lease too: the service may not answer for 30 s.
  auto sent =
      send_backup_report(turn, core::backup::backup_state_body(lease, job.server_id), job.credentials, cancelled);
  if (cancelled()) {
    // Asked for, the lease may be held: it was granted, or the request was cut short.
    const bool may_be_held = sent && (*sent || sent->error().stopped);
    return end_for_cancel(may_be_held);
  }
  // Never without an answer: no backup of the server registered after this one has reported.
  std::expected<supervisor::http::Response, supervisor::ApiError> answer_to_lease =
      std::unexpected(supervisor::ApiError{});
  if (sent) answer_to_lease = std::move(*sent);
  if (auto refusal = judge_backup_lease(job, answer_to_lease)) return refuse(std::move(refusal));
  answer.started();
  start_backup_job(job.reports, job.server_id, job.settings, true, std::move(job.events), job.device_id,
                   std::move(job.cancel), std::move(running));
}

}  // namespace vantrel::game::host_reports
