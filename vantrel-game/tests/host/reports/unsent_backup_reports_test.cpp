// A backup's final state kept on disk until the product's web service has taken it: what
// is read back (only what this program sealed in this folder, within bounds), and how the
// reports kept by an earlier host, and by this one, are sent or dropped. The service is a
// local stand-in.
#include "game/host/reports/unsent_backup_reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/backup/state_body.hpp"
#include "game/host/reports/jobs.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/scoped_report_timing.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unstamped_lines.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

UnsentBackupReport complete_report(std::string server_id, std::string snapshot, std::string device_id = "D") {
  core::backup::BackupState state;
  state.state = core::backup::BackupPhase::complete;
  state.snapshot_id = std::move(snapshot);
  state.bytes = 1234;
  state.duration_seconds = 2.5;
  state.speed_bps = 493.6;
  return UnsentBackupReport{std::move(server_id), std::move(device_id), std::move(state)};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UnsentBackupReports : public ::testing::Test {
 protected:
  // The host folder, as the host makes it before anything is kept in it.
  void SetUp() override { fs::create_directories(dir / "h"); }

  [[nodiscard]] fs::path folder() const { return dir / "h" / "backup-reports"; }

  fs::path keep(const fs::path& in, const UnsentBackupReport& report) {
    auto kept = keep_unsent_backup_report(in, report);
    EXPECT_TRUE(kept) << kept.error();
    return kept ? *kept : fs::path();
  }

  test::TempDir dir;
};

// Only a record this program wrote and sealed in this very folder is read back, whole and
// as it was kept: one changed after it was sealed, one with no seal, one sealed in another
// host folder, one too large, and a link, a pipe or a socket at a record's name are removed
// unread (the link's target untouched, the pipe never waited on); names that are not the
// program's are left alone, and temporaries of a write cut short are removed.
TEST_F(UnsentBackupReports, OnlyARecordSealedInThisFolderIsReadBack) {
  const auto first = complete_report("s1", "aaaa1111");
  auto failed = complete_report("s 2", "");
  failed.state = core::backup::BackupState{};
  failed.state.state = core::backup::BackupPhase::failed;
  failed.state.error = "restic backup failed: Fatal: unable to open config file";
  const fs::path first_file = keep(folder(), first);
  const fs::path failed_file = keep(folder(), failed);
  const std::string first_text = text_of(first_file);
  const std::set<std::string> ours = names_in(folder());

  // Named as records, and older than both, so that nothing but their content keeps them out.
  std::string edited = first_text;
  edited.replace(edited.find("\"s1\""), 4, "\"s9\"");
  test::write_file(folder() / "00000000000000000001-0.report", edited);
  test::write_file(folder() / "00000000000000000002-0.report",
                   first_text.substr(0, first_text.find('\n') + 1) + "seal hmac-sha256 " + std::string(64, '0') + "\n");
  fs::create_directories(dir / "other" / "backup-reports");
  fs::copy_file(keep(dir / "other" / "backup-reports", first), folder() / "00000000000000000003-0.report");
  test::write_file(folder() / "00000000000000000004-0.report", std::string(kLargestUnsentBackupReport + 1, 'x'));
  test::OutsideFile outside(dir / "outside.report", first_text);
  test::plant(test::Planted::link, folder() / "00000000000000000005-0.report", outside.path());
  test::plant(test::Planted::socket, folder() / "00000000000000000006-0.report", outside.path());
  test::PlantedFifo pipe(folder() / "00000000000000000007-0.report");
  test::write_file(folder() / "notes.txt", "the user's own");
  test::write_file(folder() / ".00000000000000000008-0.report.4242.tmp", first_text.substr(0, 10));

  std::vector<KeptBackupReport> read;
  std::string said;
  EXPECT_TRUE(
      pipe.ends_by_itself([&] { said = test::capture_stderr([&] { read = read_unsent_backup_reports(folder()); }); }));
  ASSERT_EQ(read.size(), 2u) << said;
  EXPECT_EQ(read[0].file, first_file);
  EXPECT_EQ(read[0].report, first);
  EXPECT_EQ(read[1].file, failed_file);
  EXPECT_EQ(read[1].report, failed);
  std::set<std::string> left = ours;
  left.insert("notes.txt");
  EXPECT_EQ(names_in(folder()), left);
  EXPECT_TRUE(outside.unchanged());
  const auto lines = test::unstamped_lines(said);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Removed the kept backup report ") &&
                                   line.ends_with(
                                       ": it does not carry the seal Vantrel puts on the reports it "
                                       "keeps in this folder.");
                          }),
            3)
      << said;
}

// However many records pile up (a service out of reach for months), a start reads a bounded
// number: the newest, the older ones removed.
TEST_F(UnsentBackupReports, AtMostTheNewestRecordsAreRead) {
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < kMostUnsentBackupReports + 2; ++i) {
    files.push_back(keep(folder(), complete_report("s1", fmt::format("{:08x}", i))));
  }
  std::vector<KeptBackupReport> read;
  (void)test::capture_stderr([&] { read = read_unsent_backup_reports(folder()); });
  ASSERT_EQ(read.size(), kMostUnsentBackupReports);
  EXPECT_EQ(read.front().file, files[2]);
  EXPECT_EQ(read.back().file, files.back());
  EXPECT_EQ(names_in(folder()).size(), kMostUnsentBackupReports);
  EXPECT_FALSE(fs::exists(files[0]));
}

class KeptBackupReportsSent : public UnsentBackupReports {
 protected:
  void SetUp() override {
    UnsentBackupReports::SetUp();
    reports.unsent_reports_folder = folder();
    {
      std::lock_guard guard(reports.credentials->lock);
      reports.credentials->value = ApiCredentials{service.url(""), "device-token", std::nullopt};
    }
    std::lock_guard guard(reports.device_id->lock);
    reports.device_id->value = "D";
  }

  // The bodies the service took, "server: body".
  [[nodiscard]] std::vector<std::string> taken() const {
    std::vector<std::string> bodies;
    for (const auto& request : service.requests()) {
      bodies.push_back(fmt::format("{}: {}", request.path, request.body));
    }
    return bodies;
  }

  static std::string body_of(const UnsentBackupReport& report) {
    return core::backup::backup_state_body(report.state, report.server_id).body.get().dump();
  }

  // Put back last, once every member below is gone.
  test::ScopedReportTiming timing{test::quick_report_timing()};
  test::HttpFixture service;
  HostReports reports;
};

// What earlier hosts kept is sent in the order it was kept, oldest first, each given back
// the disk once the service has taken it; a server of which this host has had a newer report
// taken loses its kept end at once, unsent (an older end after a newer start would put the
// older state back); one made on another device is dropped.
TEST_F(KeptBackupReportsSent, AnEarlierHostsEndIsSentUnlessANewerReportOfItsServerWasTakenFirst) {
  for (const auto* path :
       {"/api/server/s1/backup-state/", "/api/server/s2/backup-state/", "/api/server/s3/backup-state/"}) {
    service.route(path, [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
  }
  const auto older = complete_report("s1", "aaaa0001");
  const auto newer = complete_report("s1", "aaaa0002");
  const auto overtaken = complete_report("s2", "bbbb0001");
  const auto elsewhere = complete_report("s3", "cccc0001", "E");
  for (const auto& report : {older, overtaken, newer, elsewhere}) (void)keep(folder(), report);

  auto earlier = take_earlier_backup_reports(reports);
  ASSERT_EQ(earlier.size(), 4u);
  core::backup::BackupState started;
  const auto lease = core::backup::backup_state_body(started, "s2");
  const auto answer = send_backup_report(take_backup_report_turn(reports, "s2"), lease,
                                         ApiCredentials{service.url(""), "device-token", std::nullopt});
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE(fs::exists(earlier[1].kept.file)) << "the overtaken end is still kept";

  const auto said = test::unstamped_lines(
      test::capture_stderr([&] { send_earlier_backup_reports(reports, std::move(earlier), "D"); }));
  EXPECT_EQ(taken(), (std::vector<std::string>{"/api/server/s2/backup-state/: " + lease.body.get().dump(),
                                               "/api/server/s1/backup-state/: " + body_of(older),
                                               "/api/server/s1/backup-state/: " + body_of(newer)}));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Reported s1's backup, kept since an earlier run of the host.",
                      "Gave up reporting s2's backup: a newer backup of it has been reported since.",
                      "Reported s1's backup, kept since an earlier run of the host.",
                      "Dropped s3's backup report kept by an earlier host: it was made on another device.",
                  }));
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(reports.jobs_in_flight->load(), 0u);
}

// A backup's end is on disk by its last event, and stays there only while the service may
// still take it: removed once taken or refused for good; kept, and said so, when every
// attempt failed or nothing could be sent for want of a device token, until the service
// takes a newer report of the server.
TEST_F(KeptBackupReportsSent, ABackupsEndStaysOnDiskOnlyWhileTheServiceMayStillTakeIt) {
  struct Case {
    std::string name;
    int status;
    bool device_token;
    bool kept;
  };
  const Case cases[] = {{"taken", 201, true, false},
                        {"refused", 400, true, false},
                        {"never taken", 503, true, true},
                        {"no device token", 201, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server_id = fmt::format("s-{}-{}", c.status, c.device_token);
    {
      std::lock_guard guard(reports.credentials->lock);
      reports.credentials->value = ApiCredentials{
          service.url(""), c.device_token ? std::optional<std::string>("device-token") : std::nullopt, "user-token"};
    }
    const std::string path = "/api/server/" + server_id + "/backup-state/";
    const std::string started = R"({"operation":"backup","state":"started"})";
    service.route(path, [status = c.status, started](const FixtureRequest& request) {
      return FixtureReply::text(request.body == started ? 201 : status, "");
    });
    auto cancel = new_cancel_flag();
    {
      std::lock_guard guard(reports.running_backups->lock);
      reports.running_backups->value[server_id] = cancel;
    }
    bool on_disk_at_the_end = false;
    const auto said = test::unstamped_lines(test::capture_stderr([&] {
      end_backup_then_report(reports, server_id, cancel,
                             [&] { on_disk_at_the_end = fs::exists(folder()) && !fs::is_empty(folder()); },
                             {complete_report(server_id, "dddd0001").state});
    }));
    EXPECT_TRUE(on_disk_at_the_end);
    EXPECT_EQ(!fs::is_empty(folder()), c.kept);
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         server_id + "'s backup report is kept, to be sent when the host "
                                     "starts again."),
              c.kept ? 1 : 0)
        << ::testing::PrintToString(said);
    if (!c.kept) continue;
    const auto answer = send_backup_report(take_backup_report_turn(reports, server_id),
                                           core::backup::backup_state_body(core::backup::BackupState{}, server_id),
                                           ApiCredentials{service.url(""), "device-token", std::nullopt});
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE(fs::is_empty(folder()));
  }
}

}  // namespace
}  // namespace vantrel::game::host_reports
