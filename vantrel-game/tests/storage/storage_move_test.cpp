#include "game/storage/storage_move.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json/parse.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::storage {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::tree_snapshot;
using test::write_file;

using Report = std::pair<std::uint32_t, std::string>;
using Reports = std::vector<Report>;

constexpr std::string_view kRetryAdvice =
    "\n\nRetry the move with the same destination folder to resume \u2014 items that already moved are skipped.";

// A scratch folder in /dev/shm, a file system of its own beside the test folder.
class ShmDir {
 public:
  ShmDir() {
    std::string pattern = "/dev/shm/vantrel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm failed");
    path_ = pattern;
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  ~ShmDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

bool on_one_device(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A small installation: 1002 bytes in four entries, links inside servers (one relative,
// one to nothing), an empty folder, and a file that is not the installation's.
void make_installation(const fs::path& inst) {
  fs::create_directories(inst / "runtime/java/bin");
  test::write_executable(inst / "runtime/java/bin/java", std::string(300, 'j'));
  fs::create_directories(inst / "servers/s1/world/region");
  write_file(inst / "servers/s1/world/level.dat", std::string(500, 'l'));
  write_file(inst / "servers/s1/world/region/r.0.0.mca", std::string(200, 'r'));
  fs::permissions(inst / "servers/s1/world/region/r.0.0.mca", fs::perms(0640));
  fs::create_symlink("world/level.dat", inst / "servers/s1/level-link");
  fs::create_symlink("/nowhere/at/all", inst / "servers/s1/dangling");
  write_file(inst / "native-device.json", "{}");
  fs::create_directories(inst / "cache/empty");
  write_file(inst / "notes.txt", "not part of the installation");
}

// The entries' snapshots by name, for comparing an installation before and after a move.
std::map<std::string, std::map<std::string, std::string>> entry_snapshots(const fs::path& inst) {
  std::map<std::string, std::map<std::string, std::string>> snapshots;
  for (const char* name : {"runtime", "servers", "cache"}) snapshots[name] = tree_snapshot(inst / name);
  snapshots["native-device.json"] = {
      {"", fs::exists(inst / "native-device.json") ? read_file(inst / "native-device.json") : std::string("absent")}};
  return snapshots;
}

Reports run_move(const fs::path& from, const fs::path& to, std::expected<void, std::string>& result) {
  Reports reports;
  result = move_storage(from.string(), to.string(), [&reports](std::uint32_t percent, std::string_view label) {
    reports.emplace_back(percent, std::string(label));
  });
  return reports;
}

// Copy progress between two fixed reports depends on timing: repeats of a label are
// folded into one.
Reports without_repeats(const Reports& reports) {
  Reports folded;
  for (const Report& report : reports) {
    if (folded.empty() || folded.back().second != report.second) folded.push_back(report);
  }
  return folded;
}

// The move's progress and final object from the program's output.
struct ProgramMove {
  int status = -1;
  Reports reports;
  std::optional<core::json::Value> final_object;
};

ProgramMove program_move(const std::vector<std::string>& prefix, const fs::path& from, const fs::path& to,
                         const test::ProgramOptions& options = {}) {
  std::vector<std::string> args(prefix.begin() + 1, prefix.end());
  for (const std::string& word : {std::string("device"), std::string("move"), std::string("--from"), from.string(),
                                  std::string("--to"), to.string()}) {
    args.push_back(word);
  }
  auto run = test::run_program(prefix.front(), args, options);
  EXPECT_EQ(run.err, "");
  ProgramMove move{run.status, {}, std::nullopt};
  std::size_t at = 0;
  while (at < run.out.size()) {
    const std::size_t feed = run.out.find('\n', at);
    if (feed == std::string::npos) {
      ADD_FAILURE() << "unfinished line: " << run.out.substr(at);
      break;
    }
    auto value = core::json::parse_value(run.out.substr(at, feed - at));
    at = feed + 1;
    if (!value) {
      ADD_FAILURE() << "not JSON: " << run.out;
      break;
    }
    if (value->contains("label")) {
      EXPECT_EQ(value->size(), 2u);
      move.reports.emplace_back((*value)["percent"].get<std::uint32_t>(), (*value)["label"].get<std::string>());
    } else {
      EXPECT_FALSE(move.final_object) << "one final object";
      move.final_object = std::move(*value);
    }
  }
  return move;
}

std::vector<std::string> game_program() { return {VANTREL_GAME_EXE}; }

TEST(StorageMove, PercentRoundsHalvesAwayFromZeroAndStopsAt100) {
  struct Case {
    std::uint64_t done, total;
    std::uint32_t percent;
  };
  const Case cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {0, 10, 0},
      {1, 200, 1},
      {1, 201, 0},
      {199, 200, 100},
      {397, 400, 99},
      {1, 3, 33},
      {2, 3, 67},
      {10, 10, 100},
      {11, 10, 100},
      {300, 1002, 30},
      {1ULL << 62, 1ULL << 63, 50},
      {~0ULL, ~0ULL, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(move_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(StorageMove, OnOneFileSystemEveryEntryIsRenamed) {
  TempDir dir;
  const fs::path inst = dir / "inst";
  make_installation(inst);
  const auto before = entry_snapshots(inst);
  const ino_t servers_inode = inode_of(inst / "servers/s1/world/level.dat");
  const fs::path to = dir / "elsewhere/new";

  auto move = program_move(game_program(), inst, to);
  ASSERT_EQ(move.status, 0);
  EXPECT_EQ(move.final_object, (core::json::Value{{"success", true}}));
  const Reports expected = {
      {0, "Preparing to move..."},
      {0, "Moving server runtime..."},
      {30, "Moving server runtime..."},
      {30, "Moving your servers and worlds..."},
      {100, "Moving your servers and worlds..."},
      {100, "Moving device settings..."},
      {100, "Moving device settings..."},
      {100, "Moving cached downloads..."},
      {100, "Moving cached downloads..."},
      {100, "Finishing up..."},
  };
  EXPECT_EQ(move.reports, expected);
  EXPECT_EQ(entry_snapshots(to), before);
  EXPECT_EQ(inode_of(to / "servers/s1/world/level.dat"), servers_inode) << "renamed, not copied";
  for (const char* name : {"runtime", "servers", "native-device.json", "cache"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(inst / name))) << name;
  }
  EXPECT_TRUE(fs::exists(inst / "notes.txt")) << "only the installation's entries move";
  EXPECT_FALSE(fs::exists(to / "notes.txt"));
}

TEST(StorageMove, AcrossFileSystemsEntriesAreCopiedWithTheirLinksThenRemoved) {
  TempDir dir;
  ShmDir shm;
  if (on_one_device(dir.path(), shm.path())) GTEST_SKIP() << "the test folder is on /dev/shm's file system";
  const fs::path inst = dir / "inst";
  make_installation(inst);
  fs::create_symlink(inst / "servers", inst / "cache/servers-by-absolute-path");
  // An entry that is itself a link moves as the link.
  fs::create_symlink("/opt/shared-modpacks", inst / "modpacks-cache");
  const auto before = entry_snapshots(inst);
  const auto modpacks_target = fs::read_symlink(inst / "modpacks-cache");

  auto move = program_move(game_program(), inst, shm / "moved");
  ASSERT_EQ(move.status, 0);
  EXPECT_EQ(move.final_object, (core::json::Value{{"success", true}}));
  const Reports expected = {
      {0, "Preparing to move..."},
      {0, "Moving server runtime..."},
      {30, "Cleaning up the old location..."},
      {30, "Moving your servers and worlds..."},
      {100, "Cleaning up the old location..."},
      {100, "Moving device settings..."},
      {100, "Cleaning up the old location..."},
      {100, "Moving cached modpacks..."},
      {100, "Cleaning up the old location..."},
      {100, "Moving cached downloads..."},
      {100, "Cleaning up the old location..."},
      {100, "Finishing up..."},
  };
  EXPECT_EQ(without_repeats(move.reports), expected);

  const fs::path to = shm / "moved";
  EXPECT_EQ(entry_snapshots(to), before) << "contents, modes and link texts came across";
  EXPECT_EQ(fs::read_symlink(to / "servers/s1/level-link"), "world/level.dat");
  EXPECT_EQ(fs::read_symlink(to / "servers/s1/dangling"), "/nowhere/at/all");
  EXPECT_EQ(fs::read_symlink(to / "cache/servers-by-absolute-path"), inst / "servers")
      << "the same text, not rewritten";
  EXPECT_EQ(fs::read_symlink(to / "modpacks-cache"), modpacks_target);
  EXPECT_EQ(fs::status(to / "runtime/java/bin/java").permissions(), fs::perms(0755)) << "a program stays runnable";
  for (const char* name : {"runtime", "servers", "native-device.json", "cache", "modpacks-cache"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(inst / name))) << name << " was removed at the old location";
  }
  EXPECT_TRUE(fs::exists(inst / "notes.txt"));
}

TEST(StorageMove, DestinationsInsideTheEntriesAreRefusedBeforeAnythingChanges) {
  TempDir dir;
  const fs::path inst = dir / "inst";
  make_installation(inst);
  const auto before = tree_snapshot(dir.path());
  const std::string inside[] = {
      (inst / "servers").string(),        (inst / "servers/moved").string(),
      inst.string() + "//servers/./a/",   (inst / "native-device.json/x").string(),
      (inst / "worlds-cache/x").string(),
  };
  for (const std::string& to : inside) {
    std::expected<void, std::string> result;
    const Reports reports = run_move(inst, to, result);
    ASSERT_FALSE(result.has_value()) << to;
    EXPECT_EQ(result.error(), "Choose a folder outside the current installation.");
    EXPECT_TRUE(reports.empty()) << to;
  }
  EXPECT_EQ(tree_snapshot(dir.path()), before);

  // The installation folder itself, however written: nothing to do, nothing reported.
  for (const std::string& to :
       {inst.string(), inst.string() + "/", inst.string() + "/./", dir.path().string() + "//inst"}) {
    std::expected<void, std::string> result;
    const Reports reports = run_move(inst, to, result);
    EXPECT_TRUE(result.has_value()) << to;
    EXPECT_TRUE(reports.empty()) << to;
  }
  EXPECT_EQ(tree_snapshot(dir.path()), before);

  // A new folder beside the entries, and a name that only begins like one, are fine.
  const auto entries = entry_snapshots(inst);
  std::expected<void, std::string> beside;
  (void)run_move(inst, inst / "servers-2", beside);
  ASSERT_TRUE(beside.has_value()) << beside.error();
  EXPECT_EQ(entry_snapshots(inst / "servers-2"), entries);
}

TEST(StorageMove, RelativePathsEmptyInstallationsAndUncreatableDestinations) {
  TempDir dir;
  make_installation(dir / "inst");
  const auto entries = entry_snapshots(dir / "inst");
  auto relative = program_move(game_program(), "inst", "moved/here", test::ProgramOptions{dir.path(), {}});
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(entry_snapshots(dir / "moved/here"), entries) << "relative paths are taken from the working folder";

  fs::create_directories(dir / "bare");
  std::expected<void, std::string> empty;
  EXPECT_EQ(run_move(dir / "bare", dir / "bare-moved", empty),
            (Reports{{0, "Preparing to move..."}, {0, "Finishing up..."}}));
  EXPECT_TRUE(empty.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "bare-moved"));

  std::expected<void, std::string> blocked;
  const fs::path under_a_file = dir / "inst/notes.txt/new";
  EXPECT_EQ(run_move(dir / "moved/here", under_a_file, blocked), (Reports{{0, "Preparing to move..."}}));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Could not create " + under_a_file.string() + ": Not a directory");
  EXPECT_EQ(entry_snapshots(dir / "moved/here"), entries);
}

TEST(StorageMove, AnExistingDestinationEntryIsMergedIntoOnOneFileSystem) {
  TempDir dir;
  const fs::path inst = dir / "inst";
  make_installation(inst);
  const fs::path to = dir / "new";
  fs::create_directories(to / "servers/s1/world");
  write_file(to / "servers/kept.txt", "from an earlier run");
  write_file(to / "servers/s1/world/level.dat", "older");
  auto expected = tree_snapshot(inst / "servers");
  expected["kept.txt"] = tree_snapshot(to / "servers")["kept.txt"];

  std::expected<void, std::string> result;
  const Reports reports = run_move(inst, to, result);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(tree_snapshot(to / "servers"), expected) << "same-named files overwritten, others kept";
  EXPECT_FALSE(fs::exists(inst / "servers"));
  EXPECT_NE(std::find(reports.begin(), reports.end(), Report{100, "Cleaning up the old location..."}), reports.end());
}

TEST(StorageMove, AnEntryWithASpecialFileKeepsItsSourceAndLeavesNothingBehind) {
  TempDir dir;
  ShmDir shm;
  if (on_one_device(dir.path(), shm.path())) GTEST_SKIP() << "the test folder is on /dev/shm's file system";
  const fs::path inst = dir / "inst";
  make_installation(inst);
  const auto servers_before = tree_snapshot(inst / "servers");
  // Inside a folder the copy has to make first, so it fails part-way.
  const fs::path pipe = inst / "servers/s1/world/console.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path to = shm / "moved";
  fs::create_directories(to / "servers/s1");
  write_file(to / "servers/kept.txt", "already there");
  const auto destination_before = tree_snapshot(to / "servers");

  std::expected<void, std::string> result;
  (void)run_move(inst, to, result);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Some items could not be moved:\nservers: " + pipe.string() +
                                " is a pipe or device file, which cannot be copied" + std::string(kRetryAdvice));
  EXPECT_EQ(tree_snapshot(to / "servers"), destination_before) << "what the copy made is gone, the rest kept";
  EXPECT_TRUE(fs::exists(to / "runtime/java/bin/java")) << "the other entries still moved";
  EXPECT_FALSE(fs::exists(inst / "runtime"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  fs::remove(pipe);
  EXPECT_EQ(tree_snapshot(inst / "servers"), servers_before) << "the source is whole";

  auto after_pipe = servers_before;
  after_pipe["kept.txt"] = destination_before.at("kept.txt");
  Reports reports = run_move(inst, to, result);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(tree_snapshot(to / "servers"), after_pipe);
  EXPECT_FALSE(fs::exists(inst / "servers"));
  EXPECT_EQ(without_repeats(reports), (Reports{{0, "Preparing to move..."},
                                               {0, "Moving your servers and worlds..."},
                                               {100, "Cleaning up the old location..."},
                                               {100, "Finishing up..."}}))
      << "only what was left moves on the second run";
}

// A socket file a game left behind holds no data: it is not copied, and the entry moves
// whole without it.
TEST(StorageMove, AStaleSocketFileDoesNotHoldItsEntryBack) {
  TempDir dir;
  ShmDir shm;
  if (on_one_device(dir.path(), shm.path())) GTEST_SKIP() << "the test folder is on /dev/shm's file system";
  const fs::path inst = dir / "inst";
  make_installation(inst);
  const auto before = entry_snapshots(inst);
  const fs::path socket = inst / "servers/s1/world/console.sock";
  ASSERT_EQ(::mknod(socket.c_str(), S_IFSOCK | 0600, 0), 0);
  const fs::path to = shm / "moved";

  std::expected<void, std::string> result;
  (void)run_move(inst, to, result);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(entry_snapshots(to), before) << "everything but the socket came across";
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "servers/s1/world/console.sock")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(inst / "servers"))) << "the entry left the old location";
}

// As root every file is readable, so the move runs as the unprivileged user nobody.
TEST(StorageMove, AnUnreadableFileIsListedAndASecondRunFinishes) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the move as another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  ShmDir shm;
  if (on_one_device(dir.path(), shm.path())) GTEST_SKIP() << "the test folder is on /dev/shm's file system";
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(shm.path(), fs::perms(0755));
  const fs::path inst = dir / "inst";
  make_installation(inst);
  const fs::path to = shm / "moved";
  fs::create_directories(to / "servers/s1");
  write_file(to / "servers/kept.txt", "already there");
  for (const fs::path& folder : {inst, to}) {
    ASSERT_EQ(test::run_program("chown", {"-R", "nobody:nogroup", folder.string()}).status, 0);
  }
  const fs::path locked = inst / "servers/s1/world/level.dat";
  fs::permissions(locked, fs::perms::none);
  const auto servers_before = tree_snapshot(inst / "servers");
  const auto destination_before = tree_snapshot(to / "servers");
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                              VANTREL_GAME_EXE};

  auto first = program_move(as_nobody, inst, to);
  EXPECT_EQ(first.status, 1);
  ASSERT_TRUE(first.final_object);
  EXPECT_EQ(*first.final_object,
            (core::json::Value{
                {"error", "Some items could not be moved:\nservers: Permission denied" + std::string(kRetryAdvice)},
                {"success", false}}));
  EXPECT_EQ(tree_snapshot(inst / "servers"), servers_before) << "the source of servers is kept whole";
  EXPECT_EQ(tree_snapshot(to / "servers"), destination_before) << "the half copy was taken away";
  EXPECT_TRUE(fs::exists(to / "native-device.json"));
  EXPECT_FALSE(fs::exists(inst / "runtime"));

  fs::permissions(locked, fs::perms(0644));
  auto expected = tree_snapshot(inst / "servers");
  expected["kept.txt"] = destination_before.at("kept.txt");
  auto second = program_move(as_nobody, inst, to);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.final_object, (core::json::Value{{"success", true}}));
  EXPECT_EQ(without_repeats(second.reports), (Reports{{0, "Preparing to move..."},
                                                      {0, "Moving your servers and worlds..."},
                                                      {100, "Cleaning up the old location..."},
                                                      {100, "Finishing up..."}}));
  EXPECT_EQ(tree_snapshot(to / "servers"), expected);
  EXPECT_FALSE(fs::exists(inst / "servers"));
}

}  // namespace
}  // namespace vantrel::game::storage
