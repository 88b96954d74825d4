// The host's report timing replaced for one test, and put back as it was afterwards.
#pragma once

#include <chrono>
#include <utility>

#include "game/host/reports/timing.hpp"

namespace vantrel::test {

class ScopedReportTiming {
 public:
  explicit ScopedReportTiming(game::host_reports::ReportTiming timing) : saved_(game::host_reports::report_timing()) {
    game::host_reports::set_report_timing(std::move(timing));
  }
  ~ScopedReportTiming() { game::host_reports::set_report_timing(saved_); }
  ScopedReportTiming(const ScopedReportTiming&) = delete;
  ScopedReportTiming& operator=(const ScopedReportTiming&) = delete;

 private:
  game::host_reports::ReportTiming saved_;
};

// Failed reports and refused repository credentials tried again after a millisecond.
inline game::host_reports::ReportTiming quick_report_timing() {
  using std::chrono::milliseconds;
  game::host_reports::ReportTiming quick;
  quick.retry_delays = {milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1)};
  quick.credential_wait = milliseconds(1);
  return quick;
}

}  // namespace vantrel::test
