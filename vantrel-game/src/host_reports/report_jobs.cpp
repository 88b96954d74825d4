#include "game/host_reports/report_jobs.hpp"

#include <mutex>

#include <fmt/format.h>

namespace vantrel::game::host_reports {
namespace {

struct ReportCallLog {
  std::mutex lock;  // guards `calls`
  std::vector<std::string> calls;
};

ReportCallLog& report_call_log() {
  static ReportCallLog log;
  return log;
}

void record_report_call(std::string call) {
  auto& log = report_call_log();
  std::lock_guard guard(log.lock);
  log.calls.push_back(std::move(call));
}

}  // namespace

void start_state_report_job(const HostReports&, const std::string& server_id, bool stopped, bool backup_follows) {
  record_report_call(fmt::format("state {} {} {}", server_id, stopped ? "stopped" : "running",
                                 backup_follows ? "backup" : "no-backup"));
}

void start_backup_on_stop(const HostReports&, const std::string& server_id, const host_backup::BackupSettings&) {
  record_report_call(fmt::format("backup {}", server_id));
}

void start_crash_report_job(const HostReports&, const std::string& server_id, std::vector<std::string> lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(line);
  }
  record_report_call(fmt::format("crash {} {}", server_id, joined));
}

void start_generic_report_job(const HostReports&, core::reporting::Request, std::string label) {
  record_report_call(fmt::format("generic {}", label));
}

std::vector<std::string> recorded_report_calls() {
  auto& log = report_call_log();
  std::lock_guard guard(log.lock);
  return log.calls;
}

}  // namespace vantrel::game::host_reports
