// Starting the report threads that tell the product's web service about a server (its
// state, a backup's state, a crash, one prepared request), and the post of a backup's final
// state once the backup is over. Every starter here raises `jobs_in_flight`, which the
// thread lowers when it ends; so does a backup while it posts its final state.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
// Takes the report's turn among the server's backup-state reports on the calling thread, so
// that a report of a later backup or restore is never overtaken by this one.
void start_backup_state_report_job(const HostReports& reports, const std::string& server_id,
                                   core::backup::BackupState state);
// Nothing without a device id or credentials.
void start_crash_report_job(const HostReports& reports, const std::string& server_id, std::vector<std::string> tail);
// Nothing without credentials.
void start_generic_report_job(const HostReports& reports, core::reporting::Request request, std::string label);

// A backup's place among its server's backup-state reports (`BackupReportTurn`). Taken
// while the backup is registered, so every backup registered after it gets a later turn.
[[nodiscard]] BackupReportTurn take_backup_report_turn(const HostReports& reports, const std::string& server_id);

// Sends one backup-state request in the backup's turn, after any request of the server's
// that is under way; nothing is sent, and nothing answered, once the service has taken a
// report of a later turn. `stop`, when given, is asked every 25 ms, in the wait for the
// request under way as in the request: true ends the wait with an error, whose `stopped`
// is set when the request had gone out.
[[nodiscard]] std::optional<std::expected<supervisor::http::Response, supervisor::ApiError>> send_backup_report(
    const BackupReportTurn& turn, const core::reporting::Request& request, const ApiCredentials& access,
    const std::function<bool()>& stop = {});

// Posts a backup's final state in its turn: up to five attempts, each after copying the
// credentials (none: returns quietly), with the retry pauses between failures worth
// retrying; one line for each retry, for a refusal, and for giving up to a newer backup's
// report.
void post_backup_state(const HostReports& reports, const std::string& server_id, const BackupReportTurn& turn,
                       const core::backup::BackupState& state);

// The end of a backup: over for the person at its last event, not when the service has
// heard of it. The server leaves the running backups, `last_event` is sent, and then the
// backup's final states are posted in order on the calling thread, counted among the
// report jobs in flight (and among the server's backup reports being sent) while they are.
void end_backup_then_report(const HostReports& reports, const std::string& server_id, const CancelFlag& cancel,
                            const std::function<void()>& last_event,
                            const std::vector<core::backup::BackupState>& states);

// The servers whose ended backups' reports are still being sent, in byte order.
[[nodiscard]] std::vector<std::string> backup_reports_being_sent(const HostReports& reports);

}  // namespace vantrel::game::host_reports
