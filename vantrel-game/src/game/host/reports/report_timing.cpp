#include "game/host/reports/report_timing.hpp"

#include <algorithm>

#include "supervisor/process_setting.hpp"

namespace vantrel::game::host_reports {
namespace {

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

}  // namespace vantrel::game::host_reports
