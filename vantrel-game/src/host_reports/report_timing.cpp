#include "game/host_reports/report_timing.hpp"

#include <algorithm>
#include <mutex>

namespace vantrel::game::host_reports {
namespace {

struct ReportTimingSlot {
  std::mutex lock;  // guards `timing`
  ReportTiming timing;
};

ReportTimingSlot& report_timing_slot() {
  static ReportTimingSlot slot;
  return slot;
}

}  // namespace

ReportTiming report_timing() {
  auto& slot = report_timing_slot();
  std::lock_guard guard(slot.lock);
  return slot.timing;
}

void set_report_timing(ReportTiming timing) {
  auto& slot = report_timing_slot();
  std::lock_guard guard(slot.lock);
  slot.timing = timing;
}

std::chrono::milliseconds report_retry_delay(std::uint64_t failures) {
  const auto delays = report_timing().retry_delays;
  return delays[std::min<std::uint64_t>(failures, delays.size() - 1)];
}

}  // namespace vantrel::game::host_reports
