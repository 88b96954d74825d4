#include "supervisor/device_ws/tls/failure_report.hpp"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "supervisor/device_ws/log.hpp"
#include "supervisor/errors/stash_app_error.hpp"

namespace vantrel::supervisor::device_ws {

void report_device_tls_failure(const std::optional<core::reporting::Context>& context, std::string_view code,
                               bool is_error, std::string_view message) {
  if (!context) return;
  core::reporting::Occurrence occurrence;
  occurrence.kind = std::string(code);
  occurrence.message = std::string(message);
  occurrence.location = "device-ws/tls";
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  occurrence.at_ms = since_epoch < 0 ? 0 : since_epoch;
  occurrence.severity = is_error ? core::reporting::Severity::error : core::reporting::Severity::fatal;
  occurrence.source = core::reporting::Source::native;
  if (auto stashed = errors::stash_app_error(*context, occurrence)) {
    device_ws_log_info("recorded {} for the next launch to report", code);
  } else {
    device_ws_log_warn("could not record {}: {}", code, stashed.error());
  }
}

}  // namespace vantrel::supervisor::device_ws
