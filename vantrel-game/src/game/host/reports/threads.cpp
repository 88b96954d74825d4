#include "game/host/reports/threads.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/backup/state_body.hpp"
#include "core/reporting/http_outcome.hpp"
#include "core/reporting/redact.hpp"
#include "core/reporting/scrub.hpp"
#include "core/reporting/truncate.hpp"
#include "core/text/percent_encode.hpp"
#include "game/host/reports/jobs.hpp"
#include "game/host/reports/timing.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host_reports {
namespace {

using core::json::Value;
using core::reporting::Request;
using core::reporting::RequestAuth;
using core::reporting::RequestMethod;

constexpr std::uint64_t kBackupStateAttempts = 40;
constexpr std::size_t kCrashTailLines = 2000;
constexpr std::size_t kCrashTailBytes = 131'072;

// Lowers the in-flight count when the job ends, however it ends.
class InFlightRelease {
 public:
  explicit InFlightRelease(JobsInFlight counter) : counter_(std::move(counter)) {}
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  ~InFlightRelease() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  JobsInFlight counter_;
};

bool report_worth_retrying(const supervisor::ApiError& error) {
  return !error.missing_token && core::reporting::classify_http_outcome(error.status, error.message);
}

std::optional<ApiCredentials> copy_of_credentials(const SharedGuarded<std::optional<ApiCredentials>>& credentials) {
  std::lock_guard guard(credentials->lock);
  return credentials->value;
}

// The sending lock of the server's state reports, made at its first report.
std::shared_ptr<std::mutex> state_report_sender(const HostReports& reports, const std::string& server_id) {
  std::lock_guard guard(reports.state_report_senders->lock);
  auto& sender = reports.state_report_senders->value[server_id];
  if (!sender) sender = std::make_shared<std::mutex>();
  return sender;
}

Request device_post(std::string path, Value body) {
  return Request{RequestMethod::post, std::move(path), RequestAuth::device, std::move(body)};
}

}  // namespace

std::string_view server_status_name(ServerStatus status) {
  return status == ServerStatus::running ? "running" : "stopped";
}

bool report_backup_state_job(core::backup::BackupState state, std::string server_id, BackupReportTurn turn,
                             SharedGuarded<std::optional<ApiCredentials>> credentials, JobsInFlight jobs_in_flight) {
  InFlightRelease release(std::move(jobs_in_flight));
  const Request request = core::backup::backup_state_body(state, server_id);
  for (std::uint64_t failures = 0;;) {
    auto access = copy_of_credentials(credentials);
    if (!access) return false;
    // Nothing once a newer report of the server was taken: this one would overwrite it.
    auto answer = send_backup_report(turn, request, *access);
    if (!answer || *answer) return true;
    // Nothing was sent without a device token: a later host may have one.
    if (!report_worth_retrying(answer->error())) return !answer->error().missing_token;
    // Nothing follows the last attempt: a pause after it would only hold the host's exit.
    if (failures + 1 >= kBackupStateAttempts) return false;
    std::this_thread::sleep_for(report_retry_delay(failures));
    ++failures;
  }
}

void report_server_state_job(ServerStateReport job, HostReports reports) {
  InFlightRelease release(reports.jobs_in_flight);
  const std::string_view status = server_status_name(job.status);
  const std::shared_ptr<std::mutex> sender = state_report_sender(reports, job.server_id);
  for (std::uint64_t failures = 0;; ++failures) {
    std::unique_lock sending(*sender);
    {
      std::lock_guard guard(reports.state_report_generations->lock);
      const auto& generations = reports.state_report_generations->value;
      const auto found = generations.find(job.server_id);
      if (found == generations.end() || found->second != job.generation) return;
    }
    auto access = copy_of_credentials(reports.credentials);
    if (!access) return;
    bool in_progress = job.backup_in_progress;
    if (in_progress && failures > 0) {
      std::lock_guard guard(reports.running_backups->lock);
      in_progress = reports.running_backups->value.contains(job.server_id);
    }
    Value body{{"status", status}};
    if (job.status == ServerStatus::stopped && in_progress) body["backup_in_progress"] = true;
    auto answer = supervisor::api_request_json(
        device_post(fmt::format("/api/server/{}/state/", core::url_component(job.server_id)), std::move(body)),
        *access);
    if (answer) {
      supervisor::log("Reported {} {} to the API.", job.server_id, status);
      return;
    }
    const auto& error = answer.error();
    if (error.missing_token) {
      supervisor::log("Could not report {} {}: no device token.", job.server_id, status);
      return;
    }
    if (!report_worth_retrying(error)) {
      supervisor::log("The API refused {}'s {} report: {}", job.server_id, status, supervisor::api_error_text(error));
      return;
    }
    supervisor::log("Could not report {} {} ({}); trying again.", job.server_id, status,
                    supervisor::api_error_text(error));
    sending.unlock();
    std::this_thread::sleep_for(report_retry_delay(failures));
  }
}

void heartbeat_job(std::string device_id, std::vector<std::string> server_ids, ApiCredentials credentials,
                   bool log_success) {
  const std::size_t count = server_ids.size();
  Value body{{"instances", std::move(server_ids)}, {"unacked_tasks", 0}};
  auto answer = supervisor::api_request_json(
      device_post(fmt::format("/api/reporting/device/{}/instances/", core::url_component(device_id)), std::move(body)),
      credentials);
  if (!answer) {
    supervisor::log("Heartbeat failed: {}", supervisor::api_error_text(answer.error()));
  } else if (log_success) {
    supervisor::log("Heartbeat sent for {} running server(s) (no app connected).", count);
  }
}

void report_generic_job(Request request, std::string label, ApiCredentials credentials, JobsInFlight jobs_in_flight) {
  InFlightRelease release(std::move(jobs_in_flight));
  auto answer = supervisor::api_request_json(request, credentials);
  if (answer) {
    supervisor::log("Reported {}.", label);
  } else {
    supervisor::log("Could not report {}: {}", label, supervisor::api_error_text(answer.error()));
  }
}

std::string crash_report_output(const std::vector<std::string>& lines) {
  const std::size_t first = lines.size() > kCrashTailLines ? lines.size() - kCrashTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) joined.push_back('\n');
    joined += core::reporting::scrub_chat_line(lines[i]);
  }
  return core::reporting::truncate_log_tail(core::reporting::redact_sensitive_text(joined), kCrashTailBytes);
}

void report_server_crash_job(std::string server_id, std::string device_id, std::vector<std::string> lines,
                             ApiCredentials credentials, JobsInFlight jobs_in_flight) {
  InFlightRelease release(std::move(jobs_in_flight));
  Value body{{"service", server_id}, {"device", std::move(device_id)}, {"output", crash_report_output(lines)}};
  auto answer = supervisor::api_request_json(device_post("/api/service-error/", std::move(body)), credentials);
  if (answer) {
    supervisor::log("Reported {}'s crash to the API.", server_id);
  } else {
    supervisor::log("Could not report {}'s crash: {}", server_id, supervisor::api_error_text(answer.error()));
  }
}

void report_server_stats_job(std::string server_id, std::string device_id, core::reporting::ServiceStatsSample sample,
                             ApiCredentials credentials) {
  auto answer =
      supervisor::api_request_json(core::reporting::service_stats_body(server_id, device_id, sample), credentials);
  if (!answer) {
    supervisor::log("Could not report {}'s stats: {}", server_id, supervisor::api_error_text(answer.error()));
  }
}

}  // namespace vantrel::game::host_reports
