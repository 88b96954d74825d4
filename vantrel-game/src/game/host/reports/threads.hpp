// The threads that each send one report to the product's web service: a backup's state
// (with retries), a server's state (with retries while it is the newest for that
// server), the device heartbeat, a server's crash, a server's statistics and one
// prepared request. None of them answers the host; they write lines on standard error.
// Every report carries the device token.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/state.hpp"
#include "core/reporting/request.hpp"
#include "core/reporting/service_stats.hpp"
#include "game/host/reports/shared_state.hpp"

namespace vantrel::game::host_reports {

enum class ServerStatus { running, stopped };

[[nodiscard]] std::string_view server_status_name(ServerStatus status);

using JobsInFlight = std::shared_ptr<std::atomic<std::uint64_t>>;

// Sends the state in its turn among the server's backup-state reports until it is taken,
// refused for good, the credentials are gone, the service has taken a report of a later
// turn, or the 40th attempt failed. Writes nothing. True when the service has no more use
// for it (it took it, refused it, or took a later one); false when it may still be sent.
bool report_backup_state_job(core::backup::BackupState state, std::string server_id, BackupReportTurn turn,
                             SharedGuarded<std::optional<ApiCredentials>> credentials, JobsInFlight jobs_in_flight);

struct ServerStateReport {
  std::string server_id;
  ServerStatus status = ServerStatus::running;
  bool backup_in_progress = false;  // a backup of the server started with this report
  std::uint64_t generation = 0;
};

// Sends the server's state, trying again after each failure worth retrying for as long
// as this report is the newest for the server and credentials exist.
void report_server_state_job(ServerStateReport job, HostReports reports);

// One heartbeat naming the running servers; the success line only with `log_success`.
void heartbeat_job(std::string device_id, std::vector<std::string> server_ids, ApiCredentials credentials,
                   bool log_success);

// Sends the prepared request once; `label` names it in the line written.
void report_generic_job(core::reporting::Request request, std::string label, ApiCredentials credentials,
                        JobsInFlight jobs_in_flight);

// The console output a crash report carries: the last 2,000 lines with chat scrubbed,
// joined, redacted and cut to the tail of its last 131,072 bytes.
[[nodiscard]] std::string crash_report_output(const std::vector<std::string>& lines);

// Sends the server's crash once.
void report_server_crash_job(std::string server_id, std::string device_id, std::vector<std::string> lines,
                             ApiCredentials credentials, JobsInFlight jobs_in_flight);

// Sends the server's statistics once; only a failure is written.
void report_server_stats_job(std::string server_id, std::string device_id, core::reporting::ServiceStatsSample sample,
                             ApiCredentials credentials);

}  // namespace vantrel::game::host_reports
