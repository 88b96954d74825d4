#include "game/host/reports/jobs.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/backup/state_body.hpp"
#include "core/reporting/http_outcome.hpp"
#include "game/host/reports/job_thread.hpp"
#include "game/host/reports/timing.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host_reports {
namespace {

constexpr std::uint64_t kBackupPostAttempts = 5;
// How often a stoppable wait for the server's report under way asks its stop question.
constexpr auto kReportStopSlice = std::chrono::milliseconds(25);

// A report thread, its count in flight already raised; without a thread the report is
// given up as one that failed for good, and the count goes back down.
void start_report_thread(const HostReports& reports, std::string_view what, std::move_only_function<void()> body) {
  if (!start_job_thread(what, std::move(body))) reports.jobs_in_flight->fetch_sub(1);
}

// Counts a backup's final reports among the jobs in flight and the server's reports being
// sent, from its making until the reports have been sent or given up.
class BackupReportsSent {
 public:
  BackupReportsSent(const HostReports& reports, const BackupReportTurn& turn) : reports_(reports), line_(turn.line) {
    reports_.jobs_in_flight->fetch_add(1);
    std::lock_guard guard(reports_.backup_reports->lock);
    ++line_->posting;
  }
  BackupReportsSent(const BackupReportsSent&) = delete;
  BackupReportsSent& operator=(const BackupReportsSent&) = delete;
  ~BackupReportsSent() {
    {
      std::lock_guard guard(reports_.backup_reports->lock);
      --line_->posting;
    }
    reports_.jobs_in_flight->fetch_sub(1);
  }

 private:
  const HostReports& reports_;
  std::shared_ptr<BackupReportLine> line_;
};

// Removes the server's reports kept on disk in turns before `turn`: the service has taken
// a newer one, and any of them sent later would put back an older state.
void remove_kept_before(BackupReportLine& line, std::uint64_t turn) {
  std::vector<std::filesystem::path> older;
  {
    std::lock_guard guard(line.keeping);
    std::erase_if(line.kept, [&](const auto& kept) {
      if (kept.first >= turn) return false;
      older.push_back(kept.second);
      return true;
    });
  }
  for (const auto& file : older) (void)::unlink(file.c_str());
}

// The state on disk in the reports' folder, registered in its turn; nothing when the host
// keeps no reports, knows no device, or cannot write it (said in a line).
std::optional<std::filesystem::path> keep_backup_report(const HostReports& reports, const std::string& server_id,
                                                        const BackupReportTurn& turn,
                                                        const core::backup::BackupState& state) {
  if (!reports.unsent_reports_folder) return std::nullopt;
  auto device_id = current_device_id(reports);
  if (!device_id) return std::nullopt;
  auto kept =
      keep_unsent_backup_report(*reports.unsent_reports_folder, UnsentBackupReport{server_id, *device_id, state});
  if (!kept) {
    supervisor::log("{}'s backup report cannot be kept for a later start of the host: {}", server_id, kept.error());
    return std::nullopt;
  }
  std::lock_guard guard(turn.line->keeping);
  turn.line->kept.emplace_back(turn.turn, *kept);
  return std::move(*kept);
}

// A kept state once its post is over: removed unless it may still be sent by a later host.
void settle_kept_report(const std::string& server_id, const BackupReportTurn& turn, const std::filesystem::path& file,
                        BackupReportOutcome outcome) {
  if (outcome == BackupReportOutcome::unsent) {
    supervisor::log("{}'s backup report is kept, to be sent when the host starts again.", server_id);
    return;
  }
  {
    std::lock_guard guard(turn.line->keeping);
    std::erase_if(turn.line->kept, [&](const auto& kept) { return kept.second == file; });
  }
  (void)::unlink(file.c_str());
}

}  // namespace

void start_state_report_job(const HostReports& reports, const std::string& server_id, ServerStatus status,
                            bool backup_in_progress) {
  {
    std::lock_guard guard(reports.credentials->lock);
    const auto& credentials = reports.credentials->value;
    if (!credentials || credentials->base_address.empty()) return;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(reports.state_report_counter->lock);
    generation = ++reports.state_report_counter->value;
  }
  {
    std::lock_guard guard(reports.state_report_generations->lock);
    reports.state_report_generations->value.insert_or_assign(server_id, generation);
  }
  reports.jobs_in_flight->fetch_add(1);
  start_report_thread(reports, fmt::format("{}'s state report", server_id),
                      [job = ServerStateReport{server_id, status, backup_in_progress, generation}, reports]() mutable {
                        report_server_state_job(std::move(job), std::move(reports));
                      });
}

void start_backup_state_report_job(const HostReports& reports, const std::string& server_id,
                                   core::backup::BackupState state) {
  BackupReportTurn turn = take_backup_report_turn(reports, server_id);
  // On disk before the thread that sends it starts: a host that ends first leaves it to the
  // next one.
  const auto kept = keep_backup_report(reports, server_id, turn, state);
  reports.jobs_in_flight->fetch_add(1);
  start_report_thread(reports, fmt::format("{}'s backup report", server_id),
                      [state = std::move(state), server_id, turn = std::move(turn), credentials = reports.credentials,
                       jobs = reports.jobs_in_flight, kept]() mutable {
                        const BackupReportTurn sent_in = turn;
                        const bool settled = report_backup_state_job(std::move(state), server_id, std::move(turn),
                                                                     std::move(credentials), std::move(jobs));
                        if (kept) {
                          settle_kept_report(server_id, sent_in, *kept,
                                             settled ? BackupReportOutcome::taken : BackupReportOutcome::unsent);
                        }
                      });
}

std::optional<std::filesystem::path> keep_running_report(const HostReports& reports, const std::string& server_id,
                                                         const core::backup::BackupState& state,
                                                         const std::optional<std::filesystem::path>& replacing) {
  if (!reports.unsent_reports_folder) return replacing;
  auto device_id = current_device_id(reports);
  if (!device_id) return replacing;
  auto kept =
      keep_unsent_backup_report(*reports.unsent_reports_folder, UnsentBackupReport{server_id, *device_id, state});
  if (!kept) {
    supervisor::log("{}'s {} cannot be kept for a later start of the host: {}", server_id,
                    state.operation == core::backup::BackupOperation::restore ? "restore" : "backup", kept.error());
    return replacing;
  }
  if (replacing) (void)::unlink(replacing->c_str());
  return std::move(*kept);
}

void drop_running_report(std::optional<std::filesystem::path>& kept) {
  if (kept) (void)::unlink(kept->c_str());
  kept.reset();
}

void start_crash_report_job(const HostReports& reports, const std::string& server_id, std::vector<std::string> tail) {
  auto device_id = current_device_id(reports);
  if (!device_id) return;
  auto credentials = current_credentials(reports);
  if (!credentials) return;
  reports.jobs_in_flight->fetch_add(1);
  start_report_thread(reports, fmt::format("{}'s crash report", server_id),
                      [server_id, device_id = std::move(*device_id), tail = std::move(tail),
                       credentials = std::move(*credentials), jobs = reports.jobs_in_flight]() mutable {
                        report_server_crash_job(std::move(server_id), std::move(device_id), std::move(tail),
                                                std::move(credentials), std::move(jobs));
                      });
}

void start_generic_report_job(const HostReports& reports, core::reporting::Request request, std::string label) {
  auto credentials = current_credentials(reports);
  if (!credentials) return;
  reports.jobs_in_flight->fetch_add(1);
  const std::string what = "the report of " + label;
  start_report_thread(reports, what,
                      [request = std::move(request), label = std::move(label), credentials = std::move(*credentials),
                       jobs = reports.jobs_in_flight]() mutable {
                        report_generic_job(std::move(request), std::move(label), std::move(credentials),
                                           std::move(jobs));
                      });
}

BackupReportTurn take_backup_report_turn(const HostReports& reports, const std::string& server_id) {
  std::lock_guard guard(reports.backup_reports->lock);
  auto& line = reports.backup_reports->value[server_id];
  if (!line) line = std::make_shared<BackupReportLine>();
  return BackupReportTurn{line, ++line->turns};
}

std::optional<std::expected<supervisor::http::Response, supervisor::ApiError>> send_backup_report(
    const BackupReportTurn& turn, const core::reporting::Request& request, const ApiCredentials& access,
    const std::function<bool()>& stop) {
  std::unique_lock sending(turn.line->sending, std::defer_lock);
  if (!stop) {
    sending.lock();
  } else {
    while (!sending.try_lock_for(kReportStopSlice)) {
      if (stop()) {
        return std::expected<supervisor::http::Response, supervisor::ApiError>(
            std::unexpect, supervisor::ApiError{"stopped before it was sent", std::nullopt, false, false});
      }
    }
  }
  if (turn.line->reported > turn.turn) return std::nullopt;
  auto answer = supervisor::api_request_json(request, access, stop);
  // Only a report the service took moves the line on: one refused or never answered
  // leaves the service where it was, and an older backup's end may still follow it.
  if (answer) {
    turn.line->reported = std::max(turn.line->reported, turn.turn);
    remove_kept_before(*turn.line, turn.turn);
  }
  return answer;
}

BackupReportOutcome post_backup_state(const HostReports& reports, const std::string& server_id,
                                      const BackupReportTurn& turn, const core::backup::BackupState& state) {
  const auto request = core::backup::backup_state_body(state, server_id);
  for (std::uint64_t attempt = 0; attempt < kBackupPostAttempts; ++attempt) {
    auto access = current_credentials(reports);
    if (!access) return BackupReportOutcome::unsent;
    auto answer = send_backup_report(turn, request, *access);
    if (!answer) {
      supervisor::log("Gave up reporting {}'s backup: a newer backup of it has been reported since.", server_id);
      return BackupReportOutcome::superseded;
    }
    if (*answer) return BackupReportOutcome::taken;
    const auto& error = answer->error();
    if (error.missing_token || !core::reporting::classify_http_outcome(error.status, error.message)) {
      supervisor::log("The API refused {}'s backup report: {}", server_id, supervisor::api_error_text(error));
      // Nothing was sent without a device token: a later host may have one.
      return error.missing_token ? BackupReportOutcome::unsent : BackupReportOutcome::refused;
    }
    // Nothing follows the last attempt: a pause after it would only hold the host's exit.
    if (attempt + 1 == kBackupPostAttempts) {
      supervisor::log("Could not report {}'s backup ({}); gave up after {} attempts.", server_id,
                      supervisor::api_error_text(error), kBackupPostAttempts);
      return BackupReportOutcome::unsent;
    }
    supervisor::log("Could not report {}'s backup ({}); trying again.", server_id, supervisor::api_error_text(error));
    std::this_thread::sleep_for(report_retry_delay(attempt));
  }
  return BackupReportOutcome::unsent;
}

void end_backup_then_report(const HostReports& reports, const std::string& server_id, const CancelFlag& cancel,
                            const std::function<void()>& last_event,
                            const std::vector<core::backup::BackupState>& states,
                            std::optional<std::filesystem::path> running) {
  // Taken and counted while the backup is still registered: a backup registered after it
  // reports after it, and the host never finds neither the backup nor its report.
  const BackupReportTurn turn = take_backup_report_turn(reports, server_id);
  std::optional<BackupReportsSent> counted;
  if (!states.empty()) counted.emplace(reports, turn);
  // On disk before the backup is over for anyone, so that a host which exits (or is
  // killed) before the service has heard of it leaves it to the next one.
  std::vector<std::optional<std::filesystem::path>> kept;
  for (const auto& state : states) kept.push_back(keep_backup_report(reports, server_id, turn, state));
  // Its end is on disk in its place (or it needs no report): what it kept while it ran goes.
  drop_running_report(running);
  mark_job_finished(reports, server_id, cancel);
  last_event();
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto outcome = post_backup_state(reports, server_id, turn, states[i]);
    if (kept[i]) settle_kept_report(server_id, turn, *kept[i], outcome);
  }
}

std::vector<EarlierBackupReport> take_earlier_backup_reports(const HostReports& reports) {
  if (!reports.unsent_reports_folder) return {};
  std::vector<EarlierBackupReport> earlier;
  for (auto& kept : read_unsent_backup_reports(*reports.unsent_reports_folder)) {
    BackupReportTurn turn = take_backup_report_turn(reports, kept.report.server_id);
    {
      std::lock_guard guard(turn.line->keeping);
      turn.line->kept.emplace_back(turn.turn, kept.file);
    }
    earlier.push_back(EarlierBackupReport{std::move(kept), std::move(turn)});
  }
  return earlier;
}

void send_earlier_backup_reports(HostReports reports, std::vector<EarlierBackupReport> earlier, std::string device_id) {
  for (const auto& [kept, turn] : earlier) {
    const std::string& server_id = kept.report.server_id;
    if (kept.report.device_id != device_id) {
      supervisor::log("Dropped {}'s backup report kept by an earlier host: it was made on another device.", server_id);
      settle_kept_report(server_id, turn, kept.file, BackupReportOutcome::refused);
      continue;
    }
    BackupReportOutcome outcome = BackupReportOutcome::unsent;
    {
      // Counted as a backup's own report is while it is sent.
      const BackupReportsSent sending(reports, turn);
      outcome = post_backup_state(reports, server_id, turn, kept.report.state);
    }
    if (outcome == BackupReportOutcome::taken) {
      supervisor::log("Reported {}'s backup, kept since an earlier run of the host.", server_id);
    }
    settle_kept_report(server_id, turn, kept.file, outcome);
  }
}

std::vector<std::string> backup_reports_being_sent(const HostReports& reports) {
  std::vector<std::string> servers;
  std::lock_guard guard(reports.backup_reports->lock);
  for (const auto& [server_id, line] : reports.backup_reports->value) {
    if (line->posting != 0) servers.push_back(server_id);
  }
  return servers;
}

}  // namespace vantrel::game::host_reports
