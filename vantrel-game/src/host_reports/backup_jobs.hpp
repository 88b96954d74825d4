// The backups the host runs for its servers: the cancel mark of a running backup, the
// wait for a cancelled one, and the checks of a backup asked for now.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "game/host/backup_refusal.hpp"
#include "game/host_backup/backup_settings.hpp"
#include "game/host_reports/host_reports.hpp"

namespace vantrel::game::host_reports {

// Raises the cancel flag of the server's running backup, if it has one.
void cancel_backup(const HostReports& reports, const std::string& server_id);

// Thread body: waits up to 10 s, looking every 50 ms, for the server to have no backup
// running, then calls `settled` with whether it stopped in time.
void cancel_backup_job(HostReports reports, std::string server_id, std::function<void(bool)> settled);

// Whether the folder holds world data a backup can work on. Stand-in: a folder with at
// least one entry.
[[nodiscard]] bool server_has_world(const std::string& folder);

// False when the settings' role is set and not "rw"; otherwise whether the server folder
// holds a world.
[[nodiscard]] bool backup_world_allowed(const host_backup::BackupSettings& settings);

// A refusal and its message, or nothing when the backup starts.
using BackupAnswer = std::optional<std::pair<host::BackupRefusal, std::string>>;

// A backup asked for now: its checks in order (no device id or credentials, a role other
// than "rw", no world, one already running). Stand-in: this build has no backup job, so
// a request that passes every check is refused as unavailable too.
[[nodiscard]] BackupAnswer handle_backup_now(const HostReports& reports, const std::string& server_id,
                                             const host_backup::BackupSettings& settings);

}  // namespace vantrel::game::host_reports
