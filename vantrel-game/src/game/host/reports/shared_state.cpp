#include "game/host/reports/shared_state.hpp"

#include <thread>

#include "game/host/reports/timing.hpp"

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

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

void mark_job_finished(const HostReports& reports, const std::string& server_id, const CancelFlag& cancel) {
  std::lock_guard guard(reports.running_backups->lock);
  auto& running = reports.running_backups->value;
  if (auto found = running.find(server_id); found != running.end() && found->second == cancel) running.erase(found);
  // Whoever raised it, the flag has done its work.
  std::lock_guard asked_guard(reports.asked_cancels->lock);
  reports.asked_cancels->value.erase(cancel);
}

void cancel_backup(const HostReports& reports, const std::string& server_id) {
  std::lock_guard guard(reports.running_backups->lock);
  if (auto found = reports.running_backups->value.find(server_id); found != reports.running_backups->value.end()) {
    found->second->store(true);
  }
}

void cancel_backup_asked(const HostReports& reports, const std::string& server_id) {
  std::lock_guard guard(reports.running_backups->lock);
  const auto found = reports.running_backups->value.find(server_id);
  if (found == reports.running_backups->value.end()) return;
  {
    // Marked before it is raised, so that whoever sees the flag raised sees who raised it.
    std::lock_guard asked_guard(reports.asked_cancels->lock);
    reports.asked_cancels->value.insert(found->second);
  }
  found->second->store(true);
}

bool backup_cancel_asked(const HostReports& reports, const CancelFlag& cancel) {
  std::lock_guard guard(reports.asked_cancels->lock);
  return reports.asked_cancels->value.contains(cancel);
}

void cancel_all_backups(const HostReports& reports, const std::string& reason) {
  std::lock_guard running_guard(reports.running_backups->lock);
  std::lock_guard reasons_guard(reports.cancel_reasons->lock);
  for (const auto& [server_id, cancel] : reports.running_backups->value) {
    if (cancel->load()) continue;
    reports.cancel_reasons->value.insert_or_assign(server_id, reason);
    cancel->store(true);
  }
}

void note_repository_give_up(const HostReports& reports, RepositoryWork work, const std::string& server_id,
                             std::optional<std::chrono::steady_clock::time_point> gives_up_at) {
  std::lock_guard guard(reports.repository_give_ups->lock);
  auto key = std::pair{work, server_id};
  if (gives_up_at) {
    reports.repository_give_ups->value.insert_or_assign(std::move(key), *gives_up_at);
  } else {
    reports.repository_give_ups->value.erase(key);
  }
}

std::optional<std::chrono::steady_clock::time_point> repository_give_up(const HostReports& reports, RepositoryWork work,
                                                                        const std::string& server_id) {
  std::lock_guard guard(reports.repository_give_ups->lock);
  const auto found = reports.repository_give_ups->value.find(std::pair{work, server_id});
  if (found == reports.repository_give_ups->value.end()) return std::nullopt;
  return found->second;
}

bool wait_backup_finished(const HostReports& reports, const std::string& server_id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard guard(reports.running_backups->lock);
      if (!reports.running_backups->value.contains(server_id)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(report_timing().backup_finished_poll);
  }
}

}  // namespace vantrel::game::host_reports
