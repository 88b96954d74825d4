#include "supervisor/machine/probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

std::uint64_t meminfo_total_kb() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kb = 0;
  while (meminfo >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb;
  }
  return 0;
}

// The space left to this user on the folder's drive, in KiB, as the kernel tells it (what
// df's "Available" column shows), read independently of the code under test.
std::uint64_t df_available_kb(const std::filesystem::path& folder) {
  struct statvfs drive {};
  if (::statvfs(folder.c_str(), &drive) != 0) return 0;
  return static_cast<std::uint64_t>(drive.f_bavail) * drive.f_frsize / 1024;
}

// Other programs write to the drive between two measurements.
constexpr std::uint64_t disk_tolerance_mb = 256;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

TEST(ProbeMachine, AgreesWithMeminfoDfAndTheAffinityMask) {
  test::TempDir dir;
  auto facts = probe_machine(dir.path());
  EXPECT_EQ(facts.platform, "linux-x64");
  EXPECT_EQ(facts.memory_mb, meminfo_total_kb() / 1024);
  EXPECT_GT(facts.memory_mb, 0u);
  EXPECT_LE(distance(facts.free_disk_mb, df_available_kb(dir.path()) / 1024), disk_tolerance_mb);
  EXPECT_GT(facts.free_disk_mb, 0u);

  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(facts.cpu_cores, static_cast<std::uint32_t>(CPU_COUNT(&mask)));
}

TEST(ProbeMachine, CountsOnlyTheProcessorsItMayRunOn) {
  cpu_set_t old_mask, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof old_mask, &old_mask), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &old_mask)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto facts = probe_machine("/");
  ::sched_setaffinity(0, sizeof old_mask, &old_mask);
  EXPECT_EQ(facts.cpu_cores, 1u);
}

TEST(ProbeMachine, MeasuresAFolderNotMadeYetOnItsNearestAncestor) {
  test::TempDir dir;
  auto facts = probe_machine(dir.path() / "servers" / "new-server");
  EXPECT_LE(distance(facts.free_disk_mb, df_available_kb(dir.path()) / 1024), disk_tolerance_mb);
  EXPECT_GT(facts.free_disk_mb, 0u);

  auto relative = probe_machine("no-such-folder/below/the/current/one");
  EXPECT_GT(relative.free_disk_mb, 0u) << "a relative folder is taken from the current folder";
}

TEST(ProbeMachine, MissingSourcesGiveZeroWithoutFailing) {
  test::TempDir dir;
  auto no_df = detail::probe_machine_from(dir.path(), {.df_program = "/nonexistent/df"});
  EXPECT_EQ(no_df.free_disk_mb, 0u);
  EXPECT_GT(no_df.memory_mb, 0u);

  auto no_meminfo = detail::probe_machine_from(dir.path(), {.meminfo_path = (dir.path() / "meminfo").string()});
  EXPECT_EQ(no_meminfo.memory_mb, 0u);
  EXPECT_GT(no_meminfo.free_disk_mb, 0u);

  // A df that prints only its complaint.
  auto complaining_df = dir.path() / "df";
  std::ofstream(complaining_df) << "#!/bin/sh\necho \"df: $2: Transport endpoint is not connected\" >&2\nexit 1\n";
  std::filesystem::permissions(complaining_df, std::filesystem::perms::owner_all);
  auto failing = detail::probe_machine_from(dir.path(), {.df_program = complaining_df.string()});
  EXPECT_EQ(failing.free_disk_mb, 0u);
}

// A FUSE mount whose server has gone: every look at the folder fails with ENOTCONN.
TEST(ProbeMachine, FolderOnADisconnectedMountIsMeasuredWithoutFailing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A mount namespace of this test process alone, so the mount goes with it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  test::TempDir dir;
  auto mount_point = dir.path() / "drive";
  std::filesystem::create_directory(mount_point);
  int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) GTEST_SKIP() << "no /dev/fuse";
  std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("gone", mount_point.c_str(), "fuse", 0, options.c_str()) != 0) {
    ::close(fuse);
    GTEST_SKIP() << "cannot mount FUSE here";
  }
  ::close(fuse);  // the server goes away

  auto facts = probe_machine(mount_point / "servers" / "one");
  EXPECT_GT(facts.memory_mb, 0u);
  EXPECT_LE(distance(facts.free_disk_mb, df_available_kb(dir.path()) / 1024), disk_tolerance_mb);
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

TEST(MachineProbeText, ReadsMemTotal) {
  struct Case {
    std::string meminfo;
    std::uint64_t mb;
  };
  const Case cases[] = {
      {"MemTotal:       16384000 kB\nMemFree: 1 kB\n", 16000},
      {"MemFree:        1024 kB\nMemTotal:\t+2048 kB", 2},
      {"MemTotal:       1023 kB\n", 0},
      {"MemFree:        1024 kB\n", 0},
      {"MemTotal:       12x kB\n", 0},
      {"MemTotal:       -2048 kB\n", 0},
      {"MemTotal:       99999999999999999999 kB\n", 0},
      {"MemTotal:\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::memory_mb_from_meminfo(c.meminfo), c.mb) << c.meminfo;
}

TEST(MachineProbeText, ReadsTheAvailableColumnOfDfsLastLine) {
  const std::string header = "Filesystem     1024-blocks     Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::uint64_t mb;
  };
  const Case cases[] = {
      {header + "/dev/vda 264212084 17286320 1048576 18% /\n", 1024},
      {header + "/dev/vda 264212084 17286320 1048576 18% /\r\n", 1024},
      {header + "/dev/vda 264212084 17286320 1048576 18% /", 1024},
      {header + "proc 0 0 0 - /proc\n", 0},
      {header, 0},
      {"", 0},
      {"\n", 0},
      {header + "/dev/vda 1 2\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::free_mb_from_df(c.output), c.mb) << c.output;
}

TEST(EphemeralPortRange, ReadsTheKernelRangeOrNothing) {
  using Range = std::optional<EphemeralPortRange>;
  struct Case {
    std::string text;
    Range range;
  };
  const Case cases[] = {
      {"32768\t61000\n", EphemeralPortRange{"ip_local_port_range", {32768, 61000}, {32768, 61000}}},
      {"1024 1024", EphemeralPortRange{"ip_local_port_range", {1024, 1024}, {1024, 1024}}},
      {"1000\t5000\n", std::nullopt},
      {"5000 4000", std::nullopt},
      {"1 2 3", std::nullopt},
      {"32768 65536", std::nullopt},
      {"32768", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::port_range_from_text(c.text), c.range) << c.text;
}

TEST(EphemeralPortRange, IsTheSameValueOnEveryCall) {
  const auto& first = ephemeral_port_range();
  EXPECT_EQ(&first, &ephemeral_port_range());
  EXPECT_EQ(first.tcp, first.udp);
  auto kernel = read_ephemeral_port_range();
  if (kernel) {
    EXPECT_EQ(first, *kernel);
  } else {
    EXPECT_EQ(first, (EphemeralPortRange{"iana-default", {49152, 65535}, {49152, 65535}}));
  }
}

}  // namespace
}  // namespace vantrel::supervisor
