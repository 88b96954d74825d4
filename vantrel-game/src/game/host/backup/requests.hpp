// Backups asked for by a client: the checks of a backup asked for now (some on the host
// loop, the rest on a pre-check thread of their own), the answer to a cancel, and the
// rule for the automatic backup after a stop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "game/host/backup/refusal.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/backup/settings.hpp"
#include "game/host/reports/shared_state.hpp"

namespace vantrel::game::host_reports {

// Thread body: waits up to 10 s for the server to have no backup running, then calls
// `settled` with whether it stopped in time.
void cancel_backup_job(HostReports reports, std::string server_id, std::function<void(bool)> settled);

// False when the settings' role is set and not exactly "rw"; otherwise whether the server
// folder holds a world.
[[nodiscard]] bool backup_world_allowed(const host_backup::BackupSettings& settings);

// The snapshot id of the folder's restore marker when this device wrote it.
[[nodiscard]] std::optional<std::string> read_restore_marker(const std::string& folder, const std::string& device_id);

// A refusal and its message, or nothing when the backup started.
using BackupAnswer = std::optional<std::pair<host::BackupRefusal, std::string>>;
// Delivers the one `backup-now` answer to the client that asked; called once, from the
// host loop or from the pre-check thread.
using BackupNowReply = std::function<void(BackupAnswer)>;

// A backup asked for now. Refuses at once what the host's own state decides (no device id
// or credentials, a role other than "rw", no world, a backup already registered);
// otherwise registers the backup and leaves the answer to the pre-check thread (refused as
// unavailable, the registration taken back, when that thread could not be made).
void handle_backup_now(const HostReports& reports, const std::string& server_id,
                       const host_backup::BackupSettings& settings, BackupNowReply reply, BackupEvents events);

struct BackupPrecheck {
  host_backup::BackupSettings settings;
  std::string server_id;
  std::string device_id;
  ApiCredentials credentials;
  CancelFlag cancel;
  HostReports reports;
  BackupEvents events;
  BackupNowReply reply;
};

// Thread body: the newest snapshot must be this device's (or restored here), the lease is
// taken, and the backup starts as a manual one.
void backup_precheck_job(BackupPrecheck job);

}  // namespace vantrel::game::host_reports
