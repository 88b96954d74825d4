#include "game/host_reports/host_reports.hpp"

namespace vantrel::game::host_reports {

bool report_state_has_jobs(const HostReports& reports) {
  std::lock_guard guard(reports.running_backups->lock);
  return !reports.running_backups->value.empty();
}

std::optional<ApiCredentials> current_credentials(const HostReports& reports) {
  std::lock_guard guard(reports.credentials->lock);
  return reports.credentials->value;
}

std::optional<std::string> current_device_id(const HostReports& reports) {
  std::lock_guard guard(reports.device_id->lock);
  return reports.device_id->value;
}

}  // namespace vantrel::game::host_reports
