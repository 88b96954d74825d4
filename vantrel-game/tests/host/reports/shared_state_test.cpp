#include "game/host/reports/shared_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "game/host/backup/requests.hpp"
#include "game/host/reports/timing.hpp"
#include "support/child_lines.hpp"
#include "support/scoped_report_timing.hpp"

namespace vantrel::game::host_reports {
namespace {

using namespace std::chrono_literals;

CancelFlag register_backup(const HostReports& reports, const std::string& server_id) {
  auto flag = new_cancel_flag();
  std::lock_guard guard(reports.running_backups->lock);
  reports.running_backups->value.insert_or_assign(server_id, flag);
  return flag;
}

std::map<std::string, std::string> reasons_of(const HostReports& reports) {
  std::lock_guard guard(reports.cancel_reasons->lock);
  return reports.cancel_reasons->value;
}

TEST(HostReports, CancellingAllKeepsTheFirstReason) {
  HostReports reports;
  auto s1 = register_backup(reports, "s1");
  auto s2 = register_backup(reports, "s2");
  cancel_all_backups(reports, "first");
  auto s3 = register_backup(reports, "s3");
  cancel_all_backups(reports, "second");
  EXPECT_TRUE(s1->load() && s2->load() && s3->load());
  EXPECT_EQ(reasons_of(reports),
            (std::map<std::string, std::string>{{"s1", "first"}, {"s2", "first"}, {"s3", "second"}}));
  // Cancelling one backup records no reason.
  auto s4 = register_backup(reports, "s4");
  cancel_backup(reports, "s4");
  cancel_backup(reports, "none");
  EXPECT_TRUE(s4->load());
  EXPECT_FALSE(reasons_of(reports).contains("s4"));
  EXPECT_TRUE(report_state_has_jobs(reports));
}

TEST(HostReports, AFinishedJobLeavesANewerBackupRegistered) {
  HostReports reports;
  auto older = register_backup(reports, "s1");
  auto newer = register_backup(reports, "s1");
  mark_job_finished(reports, "s1", older);
  EXPECT_TRUE(report_state_has_jobs(reports));
  {
    std::lock_guard guard(reports.running_backups->lock);
    EXPECT_EQ(reports.running_backups->value.at("s1"), newer);
  }
  mark_job_finished(reports, "s1", newer);
  EXPECT_FALSE(report_state_has_jobs(reports));
}

TEST(HostReports, WaitingForABackupToEnd) {
  HostReports reports;
  {
    // With no backup running the wait answers before its first nap: a nap longer than its
    // limit would show in the time it took, however slow the machine.
    ReportTiming long_naps = report_timing();
    long_naps.backup_finished_poll = test::long_wait;
    test::ScopedReportTiming timing(long_naps);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_backup_finished(reports, "s1", 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  }
  auto started = std::chrono::steady_clock::now();

  auto flag = register_backup(reports, "s1");
  std::jthread job([&] {
    std::this_thread::sleep_for(1200ms);
    mark_job_finished(reports, "s1", flag);
  });
  started = std::chrono::steady_clock::now();
  // The wait looks again every nap, not only at its limit: with a limit far longer than the
  // job, an answer within half of it holds however slow the machine.
  EXPECT_TRUE(wait_backup_finished(reports, "s1", test::long_wait));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, test::long_wait / 2);
  job.join();

  (void)register_backup(reports, "s2");
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_backup_finished(reports, "s2", 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(HostReports, ACancelAnswerSaysWhetherTheBackupEndedInTime) {
  HostReports reports;
  std::optional<bool> answer;
  cancel_backup_job(reports, "s1", [&](bool settled) { answer = settled; });
  EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace vantrel::game::host_reports
