// A backup restic could not read whole, against a real restic REST server: restic run as the
// user the host runs as, and a world file that user may not read.
#include "game/host/backup/unread_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/backup_run_fixture.hpp"
#include "support/nobody_user.hpp"

namespace vantrel::game::host_reports {
namespace {

using namespace backup_run;

// A region file of root's at mode 0600, as a server once started with sudo leaves it, in
// the world of a host that runs as its user: restic reads the rest, saves a snapshot without
// it and exits 3. That snapshot is forgotten before the backup ends, and the backup fails
// with a sentence that names the file, why and whose it is; the service is told the same
// cause. So the repository holds whole worlds only: a restore that names no snapshot brings
// back the one with the file, and retention (two kept here) never counts a partial snapshot
// among them. Before, the backup was told "Check your connection", and its snapshots stayed
// the newest, for restores and retention alike.
TEST_F(BackupWorld, AWorldFileResticCouldNotReadFailsTheBackupNamingItAndLeavesNoSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "A file of root's that restic may not read needs the test to run as root.";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv, which runs restic as nobody, is missing.";
  test::RestServer server;
  // restic runs as nobody, which must reach the folder, the cache and the test's CA.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "cache");
  ASSERT_EQ(::chown((dir / "cache").c_str(), test::kNobody, test::kNobody), 0);
  const char* ca = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(ca, nullptr);
  fs::copy_file(ca, dir / "ca.pem");
  fs::permissions(dir / "ca.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path as_nobody = dir / "restic-as-nobody";
  test::write_executable(as_nobody,
                         fmt::format("#!/bin/sh\nSSL_CERT_FILE='{}' exec /usr/bin/setpriv --reuid={} --regid={} "
                                     "--clear-groups restic \"$@\"\n",
                                     (dir / "ca.pem").string(), test::kNobody, test::kNobody));
  const fs::path folder = dir / "server";
  make_world_folder(folder);
  const fs::path region = folder / "world" / "region" / "r.0.0.mca";
  const std::string region_bytes = test::read_file(region);
  auto made = settings(server, server.repository("r1"));
  made.restic_path = as_nobody.string();
  made.config.keep.last = 2;
  const auto config = test::rest_restic_config(server, "r1", dir / "root-cache");
  const auto snapshot_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& snapshot : Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text)) {
      ids.push_back(snapshot["id"]);
    }
    return ids;
  };
  const auto forget_events = [&] {
    std::lock_guard guard(lock);
    events.clear();
  };

  auto lines = run(made);
  ASSERT_EQ(progress("complete").size(), 1u) << ::testing::PrintToString(lines);
  const auto whole = snapshot_ids();
  ASSERT_EQ(whole.size(), 1u);

  ASSERT_EQ(::chmod(region.c_str(), 0600), 0);
  const std::string sentence =
      "This server was not backed up: a file in its server folder, world/region/r.0.0.mca, may not be read by "
      "Vantrel: it belongs to root (mode 0600), as a server once started with sudo leaves it. Make it yours again "
      "(for example with sudo chown), and try again.";
  const std::string error =
      "restic could not read world/region/r.0.0.mca: permission denied (it belongs to root, mode 0600).";
  for (int partial = 0; partial < 2; ++partial) {
    SCOPED_TRACE(partial);
    forget_events();
    lines = run(made);
    EXPECT_TRUE(progress("complete").empty());
    EXPECT_TRUE(progress("pruning").empty());
    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(failed[0]["error"], sentence);
    EXPECT_EQ(Value::parse(posted().back()), (Value{{"operation", "backup"},
                                                    {"state", "failed"},
                                                    {"error", core::reporting::redact_sensitive_text(error)}}));
    EXPECT_EQ(console().back(), "[Backup] Backup failed: " + error);
    EXPECT_EQ(snapshot_ids(), whole);
  }

  // Another computer, or this one with an empty folder, takes the newest world: the whole one.
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  auto restoring = made;
  restoring.restic_path = "restic";
  EXPECT_EQ(restore(restoring, ""), std::vector<std::string>{});
  ASSERT_TRUE(fs::exists(region));
  EXPECT_EQ(test::read_file(region), region_bytes);

  // The file put right: the next backup completes, and retention keeps it beside the whole
  // world before it.
  ASSERT_EQ(::chmod(region.c_str(), 0644), 0);
  forget_events();
  lines = run(made);
  const auto complete = progress("complete");
  ASSERT_EQ(complete.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(snapshot_ids(), (std::vector<std::string>{whole[0], complete[0]["snapshotId"]}));
}

}  // namespace
}  // namespace vantrel::game::host_reports
