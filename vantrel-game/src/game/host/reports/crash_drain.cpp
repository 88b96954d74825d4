#include "game/host/reports/crash_drain.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/reporting/http_outcome.hpp"
#include "core/reporting/request_reader.hpp"
#include "supervisor/errors/drain_crash_stash.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host_reports {
namespace {

// Kept for a later host process when it may still go through: no answer, a status worth
// retrying, or no token to sign it with.
bool crash_report_kept(const supervisor::ApiError& error) {
  return error.missing_token || core::reporting::classify_http_outcome(error.status, error.message);
}

}  // namespace

void send_crash_reports(CrashDrainJob job) {
  core::reporting::Context context;
  context.device_id = job.device_id;
  context.session = fmt::format("host-{}", ::getpid());
  context.platform = "linux";
  context.app_version = "0.1.0";
  context.api_url = job.credentials.base_address;

  for (auto& held : supervisor::errors::collect_crash_reports(context, std::chrono::system_clock::now())) {
    auto request = core::json::read_from_value<core::reporting::Request>(std::move(held.request));
    if (!request) {
      ::unlink(held.file.c_str());
      continue;
    }
    auto answer = supervisor::api_request_json(*request, job.credentials);
    if (answer) {
      supervisor::log("Reported a crash of the host.");
      ::unlink(held.file.c_str());
      continue;
    }
    supervisor::log("Could not report a crash of the host: {}", supervisor::api_error_text(answer.error()));
    if (!crash_report_kept(answer.error())) ::unlink(held.file.c_str());
  }
}

}  // namespace vantrel::game::host_reports
