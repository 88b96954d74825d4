// Unpacking a snapshot from a real restic REST server with the system's tar (or a tar
// that loses a file on the way) and putting it into a server folder.
#include "supervisor/restic/restore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/world_folders.hpp"
#include "support/child_lines.hpp"
#include "support/rest_relay.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void restore_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// Bytes no compression shrinks, the same for the same seed.
std::string restore_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 bytes(seed);
  std::string random(size, '\0');
  for (auto& byte : random) byte = static_cast<char>(bytes());
  return random;
}

// The program of that name the search path finds now.
fs::path restore_find_program(std::string_view name) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw std::runtime_error("no " + std::string(name) + " on the search path");
}

// Puts a folder first in the search path of this process and its children for the life of
// the object.
class RestoreSearchPath {
 public:
  explicit RestoreSearchPath(const fs::path& first, bool only = false) : path_("PATH", search_path(first, only)) {}

 private:
  static std::string search_path(const fs::path& first, bool only) {
    const char* path = ::getenv("PATH");
    return only ? first.string() : first.string() + ":" + (path != nullptr ? path : "");
  }

  test::ScopedEnv path_;
};

class ResticRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    config = test::rest_restic_config(server, "repo", dir / "cache");
    config.program = restore_find_program("restic").string();
    test::restic_init_repository(config);
    source = dir / "source" / "srv";
    restore_put(source / "server.properties", "level-name=world\n");
    restore_put(source / "world" / "level.dat", "new level");
    // Random, so that restic cannot compress it, and under restic's smallest chunk, so that
    // it is one blob that restic fetches with one ranged request.
    restore_put(source / "world" / "region" / "r.0.0.mca", restore_random_bytes(region_bytes, 7));
    restore_put(source / "world_nether" / "DIM-1" / "r.0.0.mca", "nether");
    restore_put(source / "world_the_end" / "DIM1" / "r.0.0.mca", "end");
    restore_put(source / "ops.json", "[\"new\"]");
    snapshot_id = test::restic_backup_folder(config, source);
    reference = snapshot_id + ":" + core::backup::backup_include_path(source.string());
    auto listed = restic_ls(config, reference);
    if (!listed || !*listed) throw std::runtime_error("the snapshot could not be listed");
    listing = **listed;

    server_dir = dir / "server";
    restore_put(server_dir / "server.properties", "level-name=world\nmotd=old\n");
    restore_put(server_dir / "world" / "level.dat", "old level");
    restore_put(server_dir / "world" / "old-only.dat", "old");
    restore_put(server_dir / "world_nether" / "DIM-1" / "r.0.0.mca", "old nether");
    restore_put(server_dir / "ops.json", "[\"old\"]");
    restore_put(server_dir / "local.txt", "mine");
    scratch = dir / ".server.restoring";
    fs::create_directories(scratch);
  }

  RestoreRequest request() {
    std::uint64_t expected = 0;
    for (const auto& file : listing.files) expected += file.size;
    return RestoreRequest{
        config,
        reference,
        scratch,
        expected,
        [this](const ResticProgress& report) {
          std::lock_guard guard(lock);
          reports.push_back(report);
        },
        [this](std::string_view line) {
          std::lock_guard guard(lock);
          restic_lines.emplace_back(line);
        },
        [this] { return cancel; },
        listing,
        server_dir,
    };
  }

  // A tar that unpacks like the real one and then does `after` to the unpacked folder
  // (its fifth argument).
  fs::path stand_in_tar(std::string_view after) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    test::write_executable(bin / "tar", "#!/bin/sh\n" + restore_find_program("tar").string() + " \"$@\" || exit $?\n" +
                                            std::string(after) + "\n");
    return bin;
  }

  static constexpr std::size_t region_bytes = 500'000;

  test::RestServer server;
  TempDir dir;
  ResticConfig config;
  fs::path source;
  std::string snapshot_id;
  std::string reference;
  SnapshotListing listing;
  fs::path server_dir;
  fs::path scratch;
  std::mutex lock;  // guards `reports` and `restic_lines`
  std::vector<ResticProgress> reports;
  std::vector<std::string> restic_lines;
  bool cancel = false;
};

TEST_F(ResticRestore, SwapsEachWorldFolderAndCopiesTheRestOver) {
  // What an interrupted restore left: a half-built copy, and an end world set aside with
  // no live one.
  restore_put(server_dir / "world.vantrel-restoring" / "junk", "junk");
  restore_put(server_dir / "world_the_end.vantrel-replaced" / "DIM1" / "old.mca", "old end");

  const auto restored = restic_restore(request());
  ASSERT_TRUE(restored) << restored.error();

  for (const char* world : {"world", "world_nether", "world_the_end"}) {
    EXPECT_EQ(test::tree_snapshot(server_dir / world), test::tree_snapshot(source / world)) << world;
  }
  EXPECT_EQ(test::read_file(server_dir / "ops.json"), "[\"new\"]");
  EXPECT_EQ(test::read_file(server_dir / "server.properties"), "level-name=world\n");
  EXPECT_EQ(test::read_file(server_dir / "local.txt"), "mine");
  for (const auto& entry : fs::directory_iterator(server_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".vantrel-restoring") || name.ends_with(".vantrel-replaced")) << name;
  }
  // The placed worlds left the scratch folder; the rest stays for the caller to remove.
  EXPECT_FALSE(fs::exists(scratch / "world"));
  EXPECT_TRUE(fs::exists(scratch / "ops.json"));

  std::uint64_t expected = 0;
  for (const auto& file : listing.files) expected += file.size;
  ASSERT_GE(reports.size(), 2u);
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_LE(reports[i].fraction, 0.99);
    EXPECT_GE(reports[i].bytes_done, previous);
    EXPECT_LE(reports[i].bytes_done, expected);
    EXPECT_EQ(reports[i].bytes_total, expected);
    previous = reports[i].bytes_done;
  }
  EXPECT_EQ(reports.back().fraction, 1.0);
  EXPECT_EQ(reports.back().bytes_done, expected);
  EXPECT_EQ(reports.back().bytes_total, expected);
}

TEST_F(ResticRestore, AFileTarLostOrCutShortLeavesTheServerFolderAlone) {
  struct Case {
    std::string name;
    std::string after;
  };
  const Case cases[] = {
      {"dropped", "rm -f \"$5/world/level.dat\""},
      {"shortened", "truncate -s 3 \"$5/world/level.dat\""},
  };
  for (const auto& c : cases) {
    const auto before = test::tree_snapshot(server_dir);
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    RestoreSearchPath path(stand_in_tar(c.after));

    const auto restored = restic_restore(request());
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(),
              "restic restore is incomplete: 5 of 6 files "
              "restored. The world was NOT written. "
              "restic exit Some(0), tar exit Some(0)")
        << c.name;
    EXPECT_EQ(test::tree_snapshot(server_dir), before) << c.name;
  }
}

TEST_F(ResticRestore, AFifoInTheSnapshotIsPassedOverAndTheRestoreCompletes) {
  // restic keeps the FIFO in the snapshot; a tar that makes one stands for an archive that
  // carries it.
  ASSERT_EQ(::mkfifo((source / "world" / "pipe").c_str(), 0644), 0);
  snapshot_id = test::restic_backup_folder(config, source);
  reference = snapshot_id + ":" + core::backup::backup_include_path(source.string());
  auto listed = restic_ls(config, reference);
  ASSERT_TRUE(listed && *listed);
  listing = **listed;
  RestoreSearchPath path(stand_in_tar("[ -p \"$5/world/pipe\" ] || mkfifo \"$5/world/pipe\""));

  const auto restored = restic_restore(request());
  ASSERT_TRUE(restored) << restored.error();
  std::error_code error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(server_dir / "world" / "pipe", error)));
  EXPECT_EQ(test::read_file(server_dir / "world" / "level.dat"), "new level");
}

TEST_F(ResticRestore, ATarThatEndsEarlyLeavesNobodyWaiting) {
  // The archive is larger than a pipe holds, so restic is still writing when tar is gone.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  test::write_executable(bin / "tar", "#!/bin/sh\necho 'tar: gave up' >&2\nexit 2\n");
  RestoreSearchPath path(bin);
  const auto before = test::tree_snapshot(server_dir);

  const auto restored = restic_restore(request());
  ASSERT_FALSE(restored);
  EXPECT_TRUE(
      restored.error().starts_with("restic restore is incomplete: 0 of 6 files restored. The world was NOT written. "))
      << restored.error();
  EXPECT_NE(restored.error().find("tar: gave up"), std::string::npos) << restored.error();
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
}

TEST_F(ResticRestore, WhatResticSaidExplainsAnArchiveThatNeverCame) {
  reference = snapshot_id + ":/not/in/the/snapshot";
  const auto before = test::tree_snapshot(server_dir);
  const auto restored = restic_restore(request());
  ASSERT_FALSE(restored);
  const std::string prefix =
      "restic restore is incomplete: 0 of 6 files "
      "restored. The world was NOT written. ";
  ASSERT_TRUE(restored.error().starts_with(prefix)) << restored.error();
  ASSERT_FALSE(restic_lines.empty());
  EXPECT_NE(restored.error().find(restic_lines.front()), std::string::npos) << restored.error();
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
}

// The storage fails every request for the snapshot's data while restic writes the archive:
// restic tries again and again, each retry is told as it comes, and the restore gives up
// after the limit with the sentence of where and why, the server folder untouched.
TEST_F(ResticRestore, AStorageThatKeepsFailingDuringTheArchiveIsGivenUpOn) {
  test::RestRelay relay(server, [](const test::RelayedRequest& asked) -> std::optional<int> {
    if (asked.method == "GET" && asked.target.find("/data/") != std::string::npos) return 503;
    return std::nullopt;
  });
  config.repository = relay.repository("repo");
  config.retry_limit = std::chrono::seconds(1);
  std::vector<ResticRetryNotice> notices;
  config.on_retry = [&notices](const ResticRetryNotice& notice) { notices.push_back(notice); };
  const auto before = test::tree_snapshot(server_dir);
  const auto restored = restic_restore(request());
  ASSERT_FALSE(restored);
  const std::string storage = "The backup storage at 127.0.0.1:" + std::to_string(relay.port());
  EXPECT_TRUE(restored.error().starts_with(storage + " kept failing for 1 second: ")) << restored.error();
  ASSERT_FALSE(notices.empty());
  for (const auto& notice : notices) {
    if (notice.sentence.empty()) continue;  // a request that got through after a retry
    EXPECT_TRUE(notice.sentence.starts_with(storage + " cannot be used yet: ")) << notice.sentence;
  }
  EXPECT_GT(relay.answered(), 0u);
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
}

// A slow link to the repository that drops while restic writes the archive. Over 200 kB/s,
// fetching the world's region file again after a reset takes longer than the limit of 2 s
// while its bytes move: a reset costs the restore nothing; a repository gone for good is
// given up on within the limit, the bytes restic moved before holding nothing, and the
// server folder stays as it was.
TEST_F(ResticRestore, ASlowLinkThatDropsLosesTheRestoreOnlyWhenTheRepositoryIsGone) {
  constexpr std::uint64_t kRate = 200'000;
  static_assert(region_bytes > 2 * kRate, "fetching the region again must take the limit and more");
  // Past what restic fetches before the region (its cache holds the index and the trees),
  // and well inside the region.
  constexpr std::uint64_t kIntoTheRegion = 100'000;
  struct Case {
    std::string name;
    bool reset;  // otherwise the link goes down for good
  };
  const Case cases[] = {{"one reset", true}, {"gone for good", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    restic_lines.clear();
    const auto before = test::tree_snapshot(server_dir);
    test::TcpLink link(server.port(), {.download_rate = kRate,
                                       .download_reset_after = c.reset ? std::optional(kIntoTheRegion) : std::nullopt});
    RestoreRequest asked = request();
    asked.config.repository = link.repository("repo");
    asked.config.retry_limit = std::chrono::seconds(2);
    std::vector<ResticRetryNotice> notices;
    asked.config.on_retry = [&notices](const ResticRetryNotice& notice) { notices.push_back(notice); };
    std::optional<std::chrono::steady_clock::time_point> down_at;
    std::thread outage([&] {
      if (c.reset) return;
      ASSERT_TRUE(test::eventually([&] { return link.downloaded() >= kIntoTheRegion; }));
      link.go_down();
      down_at = std::chrono::steady_clock::now();
    });
    const auto began = std::chrono::steady_clock::now();
    // Only a hang guard: restic by itself would go on trying for 15 minutes.
    asked.cancelled = [began] { return std::chrono::steady_clock::now() - began > 2 * test::long_wait; };
    const auto restored = restic_restore(asked);
    const auto ended_at = std::chrono::steady_clock::now();
    outage.join();
    EXPECT_EQ(c.reset, link.reset_made());

    // restic did meet the link's failure, and told of it.
    const std::string storage = "The backup storage at 127.0.0.1:" + std::to_string(link.port());
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [&](const ResticRetryNotice& notice) {
      return notice.sentence.starts_with(storage + " cannot be reached yet: ");
    })) << ::testing::PrintToString(restic_lines);
    if (c.reset) {
      ASSERT_TRUE(restored) << restored.error() << ::testing::PrintToString(restic_lines);
      for (const char* world : {"world", "world_nether", "world_the_end"}) {
        EXPECT_EQ(test::tree_snapshot(server_dir / world), test::tree_snapshot(source / world)) << world;
      }
      continue;
    }
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().starts_with(storage + " could not be reached for 2 seconds: ")) << restored.error();
    ASSERT_TRUE(down_at);
    // The limit after restic's first failure, and a little for restic to end: generous for
    // a loaded machine, and far short of what restic alone takes.
    EXPECT_LT(ended_at - *down_at, asked.config.retry_limit + std::chrono::seconds(8));
    EXPECT_EQ(test::tree_snapshot(server_dir), before);
  }
}

TEST_F(ResticRestore, ACancelledRestoreStopsBeforeTouchingTheFolder) {
  cancel = true;
  const auto before = test::tree_snapshot(server_dir);
  const auto restored = restic_restore(request());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "The restore was cancelled.");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
}

TEST_F(ResticRestore, OnlyTheFirstLineOfWhatTarSaidIsShown) {
  RestoreSearchPath path(stand_in_tar(
      "i=0\nwhile [ $i -lt 3000 ]; do\n  echo \"tar: ./world/r.$i.mca: Cannot write: No space left on device\" >&2\n"
      "  i=$((i + 1))\ndone\nrm -f \"$5/world/level.dat\"\nexit 2"));
  const auto before = test::tree_snapshot(server_dir);

  const auto restored = restic_restore(request());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            "restic restore is incomplete: 5 of 6 files restored. The world was NOT written. tar: ./world/r.0.mca: "
            "Cannot write: No space left on device");
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
}

// A file system of its own, as small as a full disk, mounted for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, std::string_view size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::string(size);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) refusal_ = std::error_code(errno, std::system_category()).message();
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& refusal() const { return refusal_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string refusal_;
};

TEST_F(ResticRestore, ARestoreThatWouldNotFitIsRefusedBeforeAnythingChanges) {
  // 27 MB of mods, which restic reads quickly (the file is sparse) and tar writes whole.
  restore_put(source / "mods" / "big.jar", "");
  fs::resize_file(source / "mods" / "big.jar", 27'000'000);
  snapshot_id = test::restic_backup_folder(config, source);
  reference = snapshot_id + ":" + core::backup::backup_include_path(source.string());
  auto listed = restic_ls(config, reference);
  ASSERT_TRUE(listed && *listed);
  listing = **listed;

  SmallDisk disk(dir / "disk", "64m");
  if (!disk.mounted()) GTEST_SKIP() << "a 64 MiB tmpfs cannot be mounted here: " << disk.refusal();
  server_dir = dir / "disk" / "server";
  scratch = dir / "disk" / ".server.restoring";
  fs::create_directories(scratch);
  restore_put(server_dir / "server.properties", "level-name=world\nmotd=old\n");
  restore_put(server_dir / "world" / "level.dat", "old level");
  restore_put(server_dir / "mods" / "big.jar", "old jar");
  const auto before = test::tree_snapshot(server_dir);

  const auto restored = restic_restore(request());
  ASSERT_FALSE(restored);
  const std::regex refusal(
      "There is not enough free space to restore this world: it needs (\\d+) MB free on the disk of the server "
      "folder, and (\\d+) MB are free\\. The world was left as it was\\.");
  std::smatch numbers;
  ASSERT_TRUE(std::regex_match(restored.error(), numbers, refusal)) << restored.error();
  // Twice the snapshot and a margin; a little less than the 64 MiB disk is free.
  EXPECT_GT(std::stoi(numbers[1]), 2 * 27);
  EXPECT_LE(std::stoi(numbers[2]), 68);
  EXPECT_GT(std::stoi(numbers[2]), 60);
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
  EXPECT_TRUE(fs::is_empty(scratch));
  EXPECT_TRUE(reports.empty()) << "nothing was downloaded";
}

TEST_F(ResticRestore, ProgramsThatCannotStartAreNamed) {
  const auto before = test::tree_snapshot(server_dir);
  {
    config.program = (dir / "no-restic").string();
    const auto restored = restic_restore(request());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "restic could not be started: No such file or directory");
  }
  {
    config.program = restore_find_program("restic").string();
    fs::create_directories(dir / "empty-bin");
    RestoreSearchPath path(dir / "empty-bin", true);
    const auto restored = restic_restore(request());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(),
              "tar could not be started to unpack the "
              "backup: No such file or directory");
  }
  EXPECT_EQ(test::tree_snapshot(server_dir), before);
}

}  // namespace
}  // namespace vantrel::supervisor::restic
