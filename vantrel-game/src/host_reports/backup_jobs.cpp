#include "game/host_reports/backup_jobs.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

namespace vantrel::game::host_reports {
namespace {

constexpr auto kCancelWait = std::chrono::seconds(10);
constexpr auto kCancelLook = std::chrono::milliseconds(50);
constexpr std::string_view kUnavailable = "Couldn't reach Vantrel. Check your connection and try again.";

}  // namespace

void cancel_backup(const HostReports& reports, const std::string& server_id) {
  std::lock_guard guard(reports.running_backups->lock);
  if (auto found = reports.running_backups->value.find(server_id); found != reports.running_backups->value.end()) {
    found->second->store(true);
  }
}

void cancel_backup_job(HostReports reports, std::string server_id, std::function<void(bool)> settled) {
  const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  while (true) {
    {
      std::lock_guard guard(reports.running_backups->lock);
      if (!reports.running_backups->value.contains(server_id)) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      settled(false);
      return;
    }
    std::this_thread::sleep_for(kCancelLook);
  }
  settled(true);
}

bool server_has_world(const std::string& folder) {
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) return false;
  return !std::filesystem::is_empty(folder, error) && !error;
}

bool backup_world_allowed(const host_backup::BackupSettings& settings) {
  if (settings.config.role && *settings.config.role != "rw") return false;
  return server_has_world(settings.working_dir);
}

BackupAnswer handle_backup_now(const HostReports& reports, const std::string& server_id,
                               const host_backup::BackupSettings& settings) {
  using host::BackupRefusal;
  if (!current_device_id(reports) || !current_credentials(reports)) {
    return std::pair{BackupRefusal::unavailable, std::string(kUnavailable)};
  }
  if (settings.config.role && *settings.config.role != "rw") {
    return std::pair{BackupRefusal::read_only, std::string("Your plan doesn't include new backups for this server.")};
  }
  if (!server_has_world(settings.working_dir)) {
    return std::pair{BackupRefusal::no_world, std::string("There's no world on this computer to back up.")};
  }
  {
    std::lock_guard guard(reports.running_backups->lock);
    if (reports.running_backups->value.contains(server_id)) {
      return std::pair{BackupRefusal::in_progress, std::string("This server is already being backed up.")};
    }
  }
  return std::pair{BackupRefusal::unavailable, std::string(kUnavailable)};
}

}  // namespace vantrel::game::host_reports
