// Putting an unpacked snapshot into a server folder so that the restore finishes or
// changes nothing: a step that fails, and a process killed at any step, whose folder the
// next repair puts back (or, once everything was in place, finishes).
#include "supervisor/restic/restore/placement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/repair.hpp"
#include "supervisor/restic/restore/steps.hpp"
#include "support/planted_journal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Tree = std::map<std::string, std::string>;

void placement_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// Bytes that differ from one version to the next all the way through, several copy
// buffers long.
std::string placement_jar(char version) {
  std::string bytes(600 * 1024, version);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  return bytes;
}

// The snapshot as unpacked: a Minecraft world, a game's save kept by its
// recorded save path, files to replace, a new folder, a link, and the lock file of the
// folder it was backed up from.
void make_scratch(const fs::path& scratch) {
  placement_put(scratch / "server.properties", "level-name=world\n");
  placement_put(scratch / "world" / "level.dat", "level v1");
  placement_put(scratch / "world" / "region" / "r.0.0.mca", std::string(100'000, '1'));
  placement_put(scratch / ".vantrel-saves.json", "{\"paths\":[\"saves/0\"]}\n");
  placement_put(scratch / "saves" / "0" / "Level.sav", "save v1");
  placement_put(scratch / "ops.json", "[\"v1\"]");
  placement_put(scratch / "mods" / "a.jar", placement_jar('1'));
  fs::create_symlink("a.jar", scratch / "mods" / "latest.jar");
  placement_put(scratch / "config" / "new.toml", "new");
  placement_put(scratch / ".vantrel-server.lock", "");
}

// The folder as played since: the world and the save changed and grew, files that the
// snapshot replaces, and files it does not hold.
void make_server(const fs::path& server) {
  placement_put(server / "server.properties", "level-name=world\nmotd=local\n");
  placement_put(server / "world" / "level.dat", "level local");
  placement_put(server / "world" / "unsaved.dat", "unsaved");
  placement_put(server / "world" / "region" / "r.0.0.mca", std::string(100'000, 'l'));
  placement_put(server / ".vantrel-saves.json", "{\"paths\":[\"saves/0\"]}\n");
  placement_put(server / "saves" / "0" / "Level.sav", "save local");
  placement_put(server / "saves" / "0" / "Players" / "p2.sav", "made after the snapshot");
  placement_put(server / "ops.json", "[\"local\"]");
  placement_put(server / "mods" / "a.jar", placement_jar('l'));
  placement_put(server / "mods" / "other.jar", "other");
  placement_put(server / "local.txt", "mine");
}

// The paths outside the world that the restore replaces one by one.
const std::vector<std::string> placement_files = {
    "server.properties", "ops.json", "mods/a.jar", "mods/latest.jar", ".vantrel-saves.json", "config/new.toml"};

// A folder for the test in memory where the system has one: the restore flushes its
// journal and its copies to disk at every run, and the tables below run it a hundred times.
fs::path placement_temp_parent() {
  std::error_code error;
  return fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

class PutRestoredFolderInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    make_scratch(dir / "scratch-template");
    make_server(dir / "server-template");
    before = test::tree_snapshot(dir / "server-template");
    reset();
    const auto placed = put_restored_folder_in_place(scratch, server);
    if (!placed) throw std::runtime_error(placed.error());
    after = test::tree_snapshot(server);
  }

  void TearDown() override { set_restore_step_hook(nullptr); }

  // A fresh scratch folder and server folder from the templates.
  void reset() {
    for (const auto& [from, to] : {std::pair{dir / "scratch-template", scratch}, {dir / "server-template", server}}) {
      fs::remove_all(to);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  test::ScopedEnv in_memory{"TMPDIR", placement_temp_parent().string()};
  TempDir dir;
  fs::path scratch = dir / "scratch";
  fs::path server = dir / "server";
  Tree before;
  Tree after;
};

TEST_F(PutRestoredFolderInPlace, ReplacesTheWorldWholeAndEachFileByItself) {
  // The world is the snapshot's, with nothing played since mixed into it.
  for (const char* world : {"world", "saves/0"}) {
    EXPECT_EQ(test::tree_snapshot(server / world), test::tree_snapshot(dir / "scratch-template" / world)) << world;
  }
  EXPECT_FALSE(after.contains("saves/0/Players"));
  EXPECT_FALSE(after.contains("world/unsaved.dat"));
  EXPECT_EQ(test::read_file(server / "mods" / "a.jar"), placement_jar('1'));
  EXPECT_EQ(after["mods/latest.jar"], "link a.jar");
  EXPECT_EQ(test::read_file(server / "config" / "new.toml"), "new");
  EXPECT_EQ(test::read_file(server / "ops.json"), "[\"v1\"]");
  // What the snapshot does not hold stays, and the folder's own lock is never replaced.
  EXPECT_EQ(test::read_file(server / "mods" / "other.jar"), "other");
  EXPECT_EQ(test::read_file(server / "local.txt"), "mine");
  EXPECT_FALSE(after.contains(".vantrel-server.lock"));
  for (const auto& [path, kind] : after) {
    EXPECT_FALSE(path.ends_with(".vantrel-restoring") || path.ends_with(".vantrel-replaced") ||
                 path == std::string(restore_journal_name))
        << path;
  }
}

TEST_F(PutRestoredFolderInPlace, AFailureAtAnyStepLeavesTheFolderAsItWas) {
  std::set<std::string> failed_kinds;
  for (int fail_at = 1;; ++fail_at) {
    ASSERT_LT(fail_at, 500) << "the restore never ended";
    reset();
    std::string failed_step;
    set_restore_step_hook([&, seen = 0](std::string_view step, const fs::path& path) mutable -> std::error_code {
      if (++seen != fail_at) return {};
      failed_step = fmt::format("{} {}", step, path.lexically_relative(dir.path()).string());
      failed_kinds.emplace(step);
      return std::make_error_code(std::errc::no_space_on_device);
    });
    const auto placed = put_restored_folder_in_place(scratch, server);
    set_restore_step_hook(nullptr);
    if (failed_step.empty()) {
      ASSERT_TRUE(placed) << placed.error();
      EXPECT_EQ(test::tree_snapshot(server), after);
      break;
    }
    if (placed) {
      // Only removing the old copies, once everything is in place, is left to the repair.
      EXPECT_TRUE(failed_step.starts_with("clean")) << failed_step;
      ASSERT_TRUE(repair_interrupted_restore(server)) << failed_step;
      EXPECT_EQ(test::tree_snapshot(server), after) << failed_step;
      continue;
    }
    EXPECT_TRUE(placed.error().starts_with("The restored world could not be put in place: ")) << placed.error();
    EXPECT_TRUE(placed.error().ends_with("No space left on device. The world was left as it was.")) << placed.error();
    EXPECT_EQ(test::tree_snapshot(server), before) << failed_step;
  }
  for (const char* kind : {"journal", "stage", "set aside", "place", "clean"}) {
    EXPECT_TRUE(failed_kinds.contains(kind)) << kind;
  }
}

struct KilledPlacement {
  std::string step;       // the step it was killed before: its name and path
  bool finished = false;  // it was never stopped
};

// Runs `work` in a child process of this one that kills itself with SIGKILL before its
// `stop_at`-th step (counted from 1).
KilledPlacement run_killed(int stop_at, const std::function<bool()>& work) {
  int announced[2];
  if (::pipe(announced) != 0) throw std::runtime_error("no pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("no fork");
  if (child == 0) {
    ::close(announced[0]);
    set_restore_step_hook([&, seen = 0](std::string_view step, const fs::path& path) mutable -> std::error_code {
      if (++seen == stop_at) {
        const std::string said = fmt::format("{} {}", step, path.string());
        (void)!::write(announced[1], said.data(), said.size());
        ::kill(::getpid(), SIGKILL);
      }
      return {};
    });
    ::_exit(work() ? 0 : 1);
  }
  ::close(announced[1]);
  KilledPlacement result;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(announced[0], buffer, sizeof buffer)) > 0)
    result.step.append(buffer, static_cast<std::size_t>(got));
  ::close(announced[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.finished && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    throw std::runtime_error("the restore failed instead of being killed");
  }
  return result;
}

TEST_F(PutRestoredFolderInPlace, AKillAtAnyStepLeavesEveryFileWholeAndTheNextRepairDecides) {
  std::set<std::string> killed_kinds;
  for (int stop_at = 1;; ++stop_at) {
    ASSERT_LT(stop_at, 500) << "the restore never ended";
    reset();
    const auto killed = run_killed(stop_at, [&] { return put_restored_folder_in_place(scratch, server).has_value(); });
    if (killed.finished) {
      EXPECT_EQ(test::tree_snapshot(server), after);
      break;
    }
    const std::string& step = killed.step;
    for (const char* kind : {"journal", "stage", "set aside", "place", "clean"}) {
      if (step.starts_with(kind)) killed_kinds.insert(kind);
    }

    // Outside the world, each path holds its old file or its new one, never a part.
    const Tree stopped = test::tree_snapshot(server);
    for (const auto& path : placement_files) {
      const auto now = stopped.find(path);
      const auto old = before.find(path);
      const auto restored = after.find(path);
      const bool is_old =
          now == stopped.end() ? old == before.end() : old != before.end() && old->second == now->second;
      const bool is_new =
          now == stopped.end() ? restored == after.end() : restored != after.end() && restored->second == now->second;
      EXPECT_TRUE(is_old || is_new) << "killed before " << step << ": " << path;
    }

    auto journal = read_restore_journal(server);
    ASSERT_TRUE(journal) << step;
    const bool complete = *journal && (*journal)->complete;
    // The repair itself may be killed too; the next one carries it through. (Every fourth
    // time: each kill costs a process.)
    if (*journal && stop_at % 4 == 0) {
      (void)run_killed(1, [&] { return repair_interrupted_restore(server).has_value(); });
    }
    ASSERT_TRUE(repair_interrupted_restore(server)) << step;
    EXPECT_EQ(test::tree_snapshot(server), complete ? after : before) << "killed before " << step;
  }
  for (const char* kind : {"journal", "stage", "set aside", "place", "clean"}) {
    EXPECT_TRUE(killed_kinds.contains(kind)) << kind;
  }
}

// Without a key the restore's journal can be sealed with, nothing is placed: a key file
// others could have written is named with what to do, and the folder is left as it was.
TEST_F(PutRestoredFolderInPlace, AKeyThatCannotBeTrustedStopsTheRestoreBeforeItChangesAnything) {
  TempDir state;
  test::ScopedEnv state_home("XDG_STATE_HOME", state.path().string());
  placement_put(state / "vantrel" / "record.key", std::string(64, 'a') + "\n");
  fs::permissions(state / "vantrel", fs::perms::owner_all);
  fs::permissions(state / "vantrel" / "record.key",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  reset();
  const auto placed = put_restored_folder_in_place(scratch, server);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "The restored world could not be put in place: cannot seal " +
                                (server / std::string(restore_journal_name)).string() + ": " +
                                (state / "vantrel" / "record.key").string() +
                                " can be read or changed by other users, so it is not trusted as Vantrel's key "
                                "(if Vantrel made it, let only you read and change it with chmod 600 " +
                                (state / "vantrel" / "record.key").string() +
                                "; if not, remove it, and Vantrel makes a new one, but no longer acts on what this "
                                "one sealed). The world was left as it was.");
  EXPECT_EQ(test::tree_snapshot(server), before);
}

TEST_F(PutRestoredFolderInPlace, AFolderAJournalOfAnEarlierRestoreStillHoldsIsLeftAlone) {
  reset();
  test::plant_sealed_journal(server, "{\"state\":\"placing\",\"units\":[]}\n");
  const Tree waiting = test::tree_snapshot(server);
  const auto placed = put_restored_folder_in_place(scratch, server);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().ends_with("The world was left as it was.")) << placed.error();
  EXPECT_EQ(test::tree_snapshot(server), waiting);
}

}  // namespace
}  // namespace vantrel::supervisor::restic
