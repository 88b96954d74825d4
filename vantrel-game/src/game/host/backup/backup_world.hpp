// One backup of a server folder to its repository with restic, on a thread of its own:
// the repository made sure of, stale locks cleared, the folder backed up without the
// files the game or its loader can bring back, retention applied, and the outcome told to
// clients (progress events and console lines), to standard error and to the product's
// web service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/host/backup/backup_settings.hpp"
#include "game/host/reports/host_reports.hpp"

namespace vantrel::game::host_reports {

// Hands one event object to every connected client.
using BackupEvents = std::function<void(core::json::Value)>;

struct BackupJob {
  host_backup::BackupSettings settings;
  std::string server_id;
  std::string device_id;  // the snapshot's host name
  CancelFlag cancel;
  BackupEvents events;
  HostReports reports;
  bool manual = false;
  // The state kept on disk for the next host, should this one end before the backup does,
  // when the backup's checks kept it before the lease was asked for; the job keeps its own
  // otherwise.
  std::optional<std::filesystem::path> running = std::nullopt;
};

// Keeps on disk the end a backup that has begun leaves to the next host should this one end
// first ("cut short"), so that a backup the service heard had started is always told an
// end; `keep_running_report` has the rest.
[[nodiscard]] std::optional<std::filesystem::path> keep_backup_cut_short(const HostReports& reports,
                                                                         const std::string& server_id);

// What a backup the person cancelled tells, whether it was still in its checks or running.
inline constexpr std::string_view kBackupCancelled = "The backup was cancelled.";

// Whether the person or the host has asked the backup to stop.
[[nodiscard]] bool backup_cancel_raised(const BackupJob& job);

// A line of the backup's for standard error alone, headed by the server's id.
void backup_stderr_line(const BackupJob& job, std::string_view text);

// The thread body. Its server leaves the running backups at its last event, whatever
// happened (`end_backup_then_report`); its final state is posted after that.
void backup_world(BackupJob job);

// The console line of a backup or a restore, for every client: "[Backup] " and the text.
[[nodiscard]] core::json::Value backup_log_line_event(std::string_view server_id, std::string_view text);

// Starts the backup thread. Checks nothing. Without a thread the backup ends as one that
// failed at once, on the caller's thread: a manual one (started from its pre-check
// thread) gives its lease back there and then. `running`, the state the checks kept on disk
// for the next host, goes with the backup.
void start_backup_job(const HostReports& reports, const std::string& server_id,
                      const host_backup::BackupSettings& settings, bool manual, BackupEvents events,
                      const std::string& device_id, CancelFlag cancel,
                      std::optional<std::filesystem::path> running = std::nullopt);

// The automatic backup after a server's stop: nothing without a device id; otherwise a
// new flag replaces any older one of the server and the backup starts.
void start_backup_on_stop(const HostReports& reports, const std::string& server_id,
                          const host_backup::BackupSettings& settings, BackupEvents events);

}  // namespace vantrel::game::host_reports
