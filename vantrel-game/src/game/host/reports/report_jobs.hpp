// Starting the report threads that tell the product's web service about a server (its
// state, a backup's state, a crash, one prepared request), and the synchronous post of a
// backup's final state. Every starter here raises `jobs_in_flight`, which the thread
// lowers when it ends.
#pragma once

#include <string>
#include <vector>

#include "core/backup.hpp"
#include "core/reporting/request.hpp"
#include "game/host/reports/host_reports.hpp"
#include "game/host/reports/report_threads.hpp"

namespace vantrel::game::host_reports {

// Nothing without credentials whose base address is set; otherwise the server gets a new
// generation, so older state reports of it stop before their next attempt.
void start_state_report_job(const HostReports& reports, const std::string& server_id, ServerStatus status,
                            bool backup_in_progress);
void start_backup_state_report_job(const HostReports& reports, const std::string& server_id,
                                   core::backup::BackupState state);
// Nothing without a device id or credentials.
void start_crash_report_job(const HostReports& reports, const std::string& server_id, std::vector<std::string> tail);
// Nothing without credentials.
void start_generic_report_job(const HostReports& reports, core::reporting::Request request, std::string label);

// Posts a backup's final state: up to five attempts, each after copying the credentials
// (none: returns quietly), with the retry pauses after failures worth retrying; one line
// for each retry and for a refusal.
void post_backup_state(const SharedGuarded<std::optional<ApiCredentials>>& credentials, const std::string& server_id,
                       const core::backup::BackupState& state);

}  // namespace vantrel::game::host_reports
