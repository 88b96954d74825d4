#include "game/storage/storage_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>

#include <filesystem>

#include "core/json/parse.hpp"
#include "supervisor/files/read_file.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::storage {
namespace {

namespace fs = std::filesystem;

TEST(StorageReport, MountPointIsTheLongestPrefixAtAFolderBoundary) {
  const std::string table =
      "rootfs / ext4 rw 0 0\n"
      "/dev/sda2 /home ext4 rw 0 0\r\n"
      "/dev/sdb1 /mnt/My\\040Disk vfat rw 0 0\n"
      "tmpfs /run/ tmpfs rw 0 0\n"
      "none relative x 0 0\n"
      "bad-line-without-fields\n"
      "/dev/sdc1 /home ext4 rw 0 0";
  struct Case {
    std::string_view path;
    std::string_view mount;
  };
  const Case cases[] = {
      {"/home/user", "/home"}, {"/home", "/home"},       {"/homework", "/"}, {"/mnt/My Disk/games", "/mnt/My Disk"},
      {"/mnt/My", "/"},        {"/run/user/0", "/run/"}, {"/etc", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_point_of(c.path, table), c.mount) << c.path;
  EXPECT_EQ(mount_point_of("/home/user", std::nullopt), "/");
}

TEST(StorageReport, GigabytesRoundHalvesAwayFromZero) {
  EXPECT_EQ(gigabytes(1'610'612'736), 1.5);
  EXPECT_EQ(gigabytes(134'217'728), 0.13);
  EXPECT_EQ(gigabytes(0), 0.0);
  EXPECT_EQ(gigabytes(1ULL << 30), 1.0);
}

TEST(StorageReport, FolderSizesCountFilesAndNeverFollowLinks) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  test::write_file(dir / "a/one", std::string(1000, 'x'));
  test::write_file(dir / "a/b/two", std::string(24, 'y'));
  ASSERT_EQ(test::run_program("truncate", {"-s", "5000000", (dir / "a/b/sparse").string()}).status, 0);
  fs::create_symlink(dir / "a/one", dir / "a/link-to-file");
  fs::create_directory_symlink(dir / "a/b", dir / "a/link-to-folder");
  const auto find = test::run_program(
      "sh", {"-c", "find \"$0\" -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'", (dir / "a").string()});
  ASSERT_EQ(find.status, 0);
  EXPECT_EQ(directory_size(dir / "a"), std::stoull(find.out));
  EXPECT_EQ(directory_size(dir / "a"), 5'001'024u);
  EXPECT_EQ(directory_size(dir / "a/link-to-folder"), 0u);
  EXPECT_EQ(directory_size(dir / "missing"), 0u);
}

TEST(StorageReport, DeviceStorageReportsTheInstallationsDrive) {
  test::TempDir dir;
  const fs::path inst = dir / "inst";
  fs::create_directories(inst / "servers/s1");
  fs::create_directories(inst / "cache");
  fs::create_directories(inst / "elsewhere");
  ASSERT_EQ(test::run_program("truncate", {"-s", "1610612736", (inst / "servers/s1/world.bin").string()}).status, 0);
  fs::create_symlink(inst / "servers/s1/world.bin", inst / "cache/world-link");
  test::write_file(inst / "elsewhere/not-counted", std::string(1 << 20, 'z'));

  auto run = test::run_game_program({"device", "storage", "--root", inst.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n"));
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_EQ(run.out.find(' '), std::string::npos);
  auto report = core::json::parse_value(run.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["vantrelStorage"], 1.5);

  struct statvfs stats {};
  ASSERT_EQ(::statvfs(inst.c_str(), &stats), 0);
  const auto& disk = (*report)["disks"][0];
  EXPECT_EQ(disk["Total"], static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize);
  const auto mounts = supervisor::read_whole_file("/proc/self/mounts");
  ASSERT_TRUE(mounts);
  EXPECT_EQ((*report)["installDrive"], mount_point_of(inst.string(), *mounts));
  EXPECT_EQ(disk["Mount"], (*report)["installDrive"]);
  EXPECT_EQ(disk["Filesystem"], disk["Mount"]);
  const auto findmnt = test::run_program("findmnt", {"-n", "-o", "TARGET", "-T", inst.string()});
  if (findmnt.status == 0) {
    EXPECT_EQ((*report)["installDrive"], findmnt.out.substr(0, findmnt.out.find('\n')));
  }

  // A folder that does not exist yet is measured on its nearest existing parent.
  auto later = test::run_game_program({"device", "storage", "--root", (dir / "not/yet").string()});
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(core::json::parse_value(later.out).value()["vantrelStorage"], 0.0);

  // Without --root: the home folder's drive, no installation figure.
  auto home = test::run_game_program({"device", "storage"},
                                     test::ProgramOptions{std::nullopt, {{"HOME", dir.path().string()}}});
  ASSERT_EQ(home.status, 0) << home.err;
  const auto home_report = core::json::parse_value(home.out).value();
  EXPECT_TRUE(home_report["installDrive"].is_null());
  EXPECT_EQ(home_report["vantrelStorage"], 0.0);
}

TEST(StorageReport, DeviceArgumentsHaveTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"device"}, "device needs health, probe, install, storage or move.\n"},
      {{"device", "storage", "--root"}, "--root needs a value.\n"},
      {{"device", "storage", "--bad\n\"x\""}, "device does not take \"--bad\\n\\\"x\\\"\".\n"},
      {{"device", "fly"}, "--root is required.\n"},
      {{"device", "fly", "--root", "/x"}, "device does not know \"fly\".\n"},
  };
  for (const auto& c : cases) {
    auto run = test::run_game_program(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace vantrel::game::storage
