#include "game/host_reports/crash_drain.hpp"

#include "supervisor/log.hpp"

namespace vantrel::game::host_reports {

void send_crash_reports(CrashDrainJob job) {
  (void)job;
  supervisor::log("The host's crash reports are kept for a later build to send.");
}

}  // namespace vantrel::game::host_reports
