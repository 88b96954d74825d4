// Starting the report threads that tell the product's web service about a server (its
// state, a backup's state, a crash, one prepared request), and the post of a backup's final
// state once the backup is over, kept on disk until the service has taken it. Every starter
// here raises `jobs_in_flight`, which the thread lowers when it ends; so does a backup while
// it posts its final state.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/state.hpp"
#include "core/reporting/request.hpp"
#include "game/host/reports/shared_state.hpp"
#include "game/host/reports/threads.hpp"
#include "game/host/reports/unsent_backup_reports.hpp"

namespace vantrel::game::host_reports {

// Nothing without credentials whose base address is set; otherwise the server gets a new
// generation, so older state reports of it stop before their next attempt.
void start_state_report_job(const HostReports& reports, const std::string& server_id, ServerStatus status,
                            bool backup_in_progress);
// Takes the report's turn among the server's backup-state reports on the calling thread, so
// that a report of a later backup or restore is never overtaken by this one, and keeps the
// state on disk (as a backup's end is) until the service has taken it.
void start_backup_state_report_job(const HostReports& reports, const std::string& server_id,
                                   core::backup::BackupState state);

// The state a backup or restore that has begun would leave should the host end before it
// does (killed, or its computer stopped): kept on disk with the backups' ends, in place of
// `replacing` (removed once the new one is whole), so that the next host tells the service
// how it ended and never leaves it `started`. Nothing when the host keeps no reports or
// knows no device; `replacing` when the new one cannot be kept (said in a line).
[[nodiscard]] std::optional<std::filesystem::path> keep_running_report(
    const HostReports& reports, const std::string& server_id, const core::backup::BackupState& state,
    const std::optional<std::filesystem::path>& replacing = std::nullopt);
// Removes such a state once its work's end is kept in its place (or needs no report).
void drop_running_report(std::optional<std::filesystem::path>& kept);

// What a backup or restore cut short by its host's end tells the service.
inline constexpr std::string_view kBackupCutShort =
    "The backup was cut short: the Vantrel host on this computer stopped before it finished.";
inline constexpr std::string_view kRestoreCutShort =
    "The restore was cut short: the Vantrel host on this computer stopped before it finished.";
// Nothing without a device id or credentials.
void start_crash_report_job(const HostReports& reports, const std::string& server_id, std::vector<std::string> tail);
// Nothing without credentials.
void start_generic_report_job(const HostReports& reports, core::reporting::Request request, std::string label);

// A backup's place among its server's backup-state reports (`BackupReportTurn`). Taken
// while the backup is registered, so every backup registered after it gets a later turn.
[[nodiscard]] BackupReportTurn take_backup_report_turn(const HostReports& reports, const std::string& server_id);

// Sends one backup-state request in the backup's turn, after any request of the server's
// that is under way; nothing is sent, and nothing answered, once the service has taken a
// report of a later turn. A report the service takes removes the server's reports of
// earlier turns kept on disk. `stop`, when given, is asked every 25 ms, in the wait for
// the request under way as in the request: true ends the wait with an error, whose
// `stopped` is set when the request had gone out.
[[nodiscard]] std::optional<std::expected<supervisor::http::Response, supervisor::ApiError>> send_backup_report(
    const BackupReportTurn& turn, const core::reporting::Request& request, const ApiCredentials& access,
    const std::function<bool()>& stop = {});

// What became of a backup-state report.
enum class BackupReportOutcome {
  taken,
  refused,     // for good
  superseded,  // the service had taken a report of a later turn
  unsent,      // no credentials or device token, or every attempt failed: it may be sent later
};

// Posts a backup's final state in its turn: up to five attempts, each after copying the
// credentials (none: returns quietly), with the retry pauses between failures worth
// retrying; one line for each retry, for a refusal, and for giving up to a newer backup's
// report.
BackupReportOutcome post_backup_state(const HostReports& reports, const std::string& server_id,
                                      const BackupReportTurn& turn, const core::backup::BackupState& state);

// The end of a backup: over for the person at its last event, not when the service has
// heard of it. The backup's final states are kept on disk (when the host keeps reports),
// the server leaves the running backups, `last_event` is sent, and then the states are
// posted in order on the calling thread, counted among the report jobs in flight (and
// among the server's backup reports being sent) while they are. A state is removed from
// the disk once the service has taken or refused it, or taken a newer report of the
// server; one that could not be sent stays for the host's next start.
// `running`, the state kept while the backup ran (`keep_running_report`), goes once the
// final states are kept in its place.
void end_backup_then_report(const HostReports& reports, const std::string& server_id, const CancelFlag& cancel,
                            const std::function<void()>& last_event,
                            const std::vector<core::backup::BackupState>& states,
                            std::optional<std::filesystem::path> running = std::nullopt);

// A backup's final state that an earlier host kept on disk, with the turn it takes among
// its server's reports.
struct EarlierBackupReport {
  KeptBackupReport kept;
  BackupReportTurn turn;
};

// What earlier hosts kept in `unsent_reports_folder`, oldest first, each given a turn
// older than every report this host makes. Called once, as the host starts.
[[nodiscard]] std::vector<EarlierBackupReport> take_earlier_backup_reports(const HostReports& reports);

// Thread body: posts the earlier hosts' reports in order, each counted among the report
// jobs in flight while it is sent, as a backup's own; one made on another device than
// `device_id` is removed unsent.
void send_earlier_backup_reports(HostReports reports, std::vector<EarlierBackupReport> earlier, std::string device_id);

// The servers whose ended backups' reports are still being sent, in byte order.
[[nodiscard]] std::vector<std::string> backup_reports_being_sent(const HostReports& reports);

}  // namespace vantrel::game::host_reports
