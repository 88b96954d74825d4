// Starting the report threads that tell the product's web service about a server: its
// state, the backup after a stop, a crash, and one prepared request.
//
// Stand-ins: the senders of these reports take their place. Until then each call is only
// recorded (`recorded_report_calls`), so the host's decisions can be seen.
#pragma once

#include <string>
#include <vector>

#include "core/reporting/request.hpp"
#include "game/host_backup/backup_settings.hpp"
#include "game/host_reports/host_reports.hpp"

namespace vantrel::game::host_reports {

void start_state_report_job(const HostReports& reports, const std::string& server_id, bool stopped,
                            bool backup_follows);
void start_backup_on_stop(const HostReports& reports, const std::string& server_id,
                          const host_backup::BackupSettings& settings);
void start_crash_report_job(const HostReports& reports, const std::string& server_id, std::vector<std::string> lines);
void start_generic_report_job(const HostReports& reports, core::reporting::Request request, std::string label);

// One text per call, in call order: "state <id> stopped|running backup|no-backup",
// "backup <id>", "crash <id>" followed by the lines joined with "\n", "generic <label>".
[[nodiscard]] std::vector<std::string> recorded_report_calls();

}  // namespace vantrel::game::host_reports
