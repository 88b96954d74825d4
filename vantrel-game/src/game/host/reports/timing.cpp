#include "game/host/reports/timing.hpp"

#include <algorithm>

#include "core/text/decimal_number.hpp"
#include "supervisor/env_text.hpp"
#include "supervisor/threads/process_setting.hpp"

namespace vantrel::game::host_reports {
namespace {

constexpr std::uint64_t kRepositoryRetrySeconds = 120;

supervisor::ProcessSetting<ReportTiming>& report_timing_setting() {
  static supervisor::ProcessSetting<ReportTiming> setting;
  return setting;
}

}  // namespace

ReportTiming report_timing() { return report_timing_setting().get(); }

void set_report_timing(ReportTiming timing) { report_timing_setting().set(timing); }

std::chrono::milliseconds report_retry_delay(std::uint64_t failures) {
  const auto delays = report_timing().retry_delays;
  return delays[std::min<std::uint64_t>(failures, delays.size() - 1)];
}

std::chrono::milliseconds repository_retry_limit_from(const std::optional<std::string>& text) {
  const auto seconds = text ? core::parse_plus_decimal(*text) : std::nullopt;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min(seconds.value_or(kRepositoryRetrySeconds), kRepositoryRetrySeconds)));
}

std::chrono::milliseconds repository_retry_limit() {
  return repository_retry_limit_from(supervisor::env_text("VANTREL_HOST_BACKUP_RETRY_SECS"));
}

}  // namespace vantrel::game::host_reports
