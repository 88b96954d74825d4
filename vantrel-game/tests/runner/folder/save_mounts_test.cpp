#include "game/runner/folder/save_mounts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/runner/folder/runtime_lock.hpp"
#include "supervisor/children/command.hpp"
#include "support/child_lines.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

core::descriptor::GameDescriptor mounting_game(std::string id) {
  core::descriptor::GameDescriptor descriptor;
  descriptor.id = std::move(id);
  descriptor.saves.mounts = {{.runtime = "Saves", .server = "world"}, {.runtime = "data/Config", .server = "cfg"}};
  return descriptor;
}

// The runtime root "root", the game's runtime folder in it and a server folder beside it.
struct Layout {
  TempDir temp;
  fs::path root = temp / "root";
  fs::path server = temp / "server";
  Layout() {
    fs::create_directories(root);
    fs::create_directories(server);
  }
  fs::path runtime(const core::descriptor::GameDescriptor& d) const { return root / d.id; }
};

// The guard as the job makes it: the runtime lock first, then the record's place.
std::optional<SaveMountGuard> make_guard(const Layout& layout, const core::descriptor::GameDescriptor& descriptor,
                                         std::optional<std::string> version = std::nullopt) {
  auto lock = lock_game_runtime(layout.root, descriptor);
  EXPECT_TRUE(lock.has_value());
  auto record = save_mount_record_path(layout.root, descriptor);
  EXPECT_TRUE(record.has_value());
  auto folder = versioned_runtime_dir(layout.runtime(descriptor), version);
  EXPECT_TRUE(folder.has_value());
  fs::create_directories(*folder);
  std::optional<SaveMountGuard> guard;
  if (lock && record && folder) guard.emplace(*folder, *record, std::move(version), std::move(*lock));
  return guard;
}

bool runtime_lock_free(const Layout& layout, const core::descriptor::GameDescriptor& descriptor) {
  return lock_game_runtime(layout.root, descriptor).has_value();
}

TEST(SaveMounts, ARunLinksTheSavesUnderItsRecordAndTheReleaseUndoesBoth) {
  Layout layout;
  const auto game = mounting_game("valheim");
  const fs::path record = layout.root / ".vantrel-mounts-valheim.json";
  fs::create_directories(layout.server / "world");
  test::write_file(layout.server / "world" / "world.db", "the world");

  std::shared_ptr<supervisor::GameJob> job;
  {
    auto guard = make_guard(layout, game);
    ASSERT_TRUE(guard.has_value());
    auto mounted = mount_saves(*guard, game, layout.server);
    ASSERT_TRUE(mounted.has_value()) << mounted.error().message;
    job = *mounted;
    EXPECT_TRUE(job->name().starts_with("Global\\VantrelSave-"));
    EXPECT_EQ(guard->job, job);

    const fs::path saves = layout.runtime(game) / "Saves";
    ASSERT_TRUE(fs::is_symlink(saves));
    EXPECT_EQ(fs::read_symlink(saves), fs::canonical(layout.server / "world"));
    EXPECT_EQ(fs::read_symlink(layout.runtime(game) / "data" / "Config"), fs::canonical(layout.server / "cfg"));
    EXPECT_TRUE(fs::is_directory(layout.server / "cfg")) << "a missing save folder is created";
    // The game writes through the link into the server's world.
    test::write_file(saves / "new.db", "written by the game");
    EXPECT_EQ(test::read_file(layout.server / "world" / "new.db"), "written by the game");

    EXPECT_EQ(test::read_file(record), R"({"mounts":[{"runtime":"Saves","server":"world"},)"
                                       R"({"runtime":"data/Config","server":"cfg"}],"job":")" +
                                           std::string(job->name()).replace(6, 1, "\\\\") + "\"}");
    EXPECT_FALSE(runtime_lock_free(layout, game));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.runtime(game) / "Saves")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.runtime(game) / "data" / "Config")));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(test::read_file(layout.server / "world" / "world.db"), "the world");
  EXPECT_EQ(test::read_file(layout.server / "world" / "new.db"), "written by the game");
  EXPECT_TRUE(job->released.load()) << "the release ended the save owner's tree";
  EXPECT_TRUE(runtime_lock_free(layout, game));
}

TEST(SaveMounts, AGameWithoutMountsGetsAFreshOwnerAndNoRecord) {
  Layout layout;
  auto game = mounting_game("terraria");
  game.saves.mounts.clear();
  {
    auto guard = make_guard(layout, game);
    ASSERT_TRUE(guard.has_value());
    auto job = mount_saves(*guard, game, layout.server);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE((*job)->name().starts_with("VantrelGame-"));
    EXPECT_EQ(guard->job, nullptr) << "the guard does not hold it";
  }
  EXPECT_TRUE(fs::is_empty(layout.runtime(game)));
  EXPECT_FALSE(fs::exists(layout.root / ".vantrel-mounts-terraria.json"));
}

TEST(SaveMounts, AKilledRunnerIsRecoveredByTheNextJobWithTheWorldIntact) {
  Layout layout;
  core::descriptor::GameDescriptor game;
  game.id = "holder";
  game.saves.mounts = {{.runtime = "Saves", .server = "world"}};
  fs::create_directories(layout.server / "world");
  test::write_file(layout.server / "world" / "world.db", "the world");

  supervisor::ChildCommand holder;
  holder.program = test::test_program("save_mount_holder");
  holder.args = {layout.root.string(), layout.server.string()};
  holder.stdout_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(holder));
  ASSERT_TRUE(child.has_value());
  test::LineReader out(child->stdout_pipe.get());
  auto grandchild_line = out.next();
  ASSERT_TRUE(grandchild_line && grandchild_line->starts_with("grandchild ")) << grandchild_line.value_or("");
  ASSERT_EQ(out.next(), "mounted");
  const pid_t grandchild = test::pids_after({*grandchild_line}, "grandchild").at(0);

  // kill -9 in the middle of the run: the links, the record and a game process that
  // carries the save owner's name are left behind.
  child->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  (void)child->handle->wait();
  ASSERT_TRUE(fs::is_symlink(layout.root / "holder" / "Saves"));
  ASSERT_TRUE(fs::exists(layout.root / ".vantrel-mounts-holder.json"));
  ASSERT_TRUE(test::process_alive(grandchild));

  auto guard = make_guard(layout, game);
  ASSERT_TRUE(guard.has_value());
  auto recovered = recover_save_mounts(*guard, layout.runtime(game), "linux-x64");
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(grandchild); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.root / "holder" / "Saves")));
  EXPECT_FALSE(fs::exists(layout.root / ".vantrel-mounts-holder.json"));
  EXPECT_EQ(test::read_file(layout.server / "world" / "world.db"), "the world");
  EXPECT_TRUE(guard->mounts.empty());
  EXPECT_EQ(guard->runtime_folder, layout.runtime(game));
  EXPECT_TRUE(check_mount_locations_free(*guard, game).has_value());

  // And the next start links again.
  auto mounted = mount_saves(*guard, game, layout.server);
  ASSERT_TRUE(mounted.has_value()) << mounted.error().message;
  EXPECT_TRUE(fs::is_symlink(layout.root / "holder" / "Saves"));
}

// The pid of a process that has ended.
pid_t ended_pid() {
  supervisor::ChildCommand command;
  command.program = "/bin/true";
  auto child = supervisor::spawn_child(std::move(command));
  EXPECT_TRUE(child.has_value());
  const pid_t pid = child->handle->pid();
  EXPECT_TRUE(child->handle->wait().has_value());
  return pid;
}

// Record temporaries that runs killed mid-write left beside the record are removed by
// the next recovery, in either form; those of running processes stay.
TEST(SaveMounts, RecoveryRemovesTheTemporariesOfKilledRuns) {
  Layout layout;
  const auto game = mounting_game("piles");
  const std::string dead = std::to_string(ended_pid());
  const std::vector<std::string> stale = {"..vantrel-mounts-piles.json." + dead + ".tmp",
                                          ".vantrel-mounts-piles." + dead + ".tmp"};
  const std::vector<std::string> kept = {"..vantrel-mounts-piles.json.1.tmp", ".vantrel-mounts-piles.1.tmp",
                                         ".vantrel-mounts-other." + dead + ".tmp"};
  for (const auto& name : stale) test::write_file(layout.root / name, "{\"mounts\":[");
  for (const auto& name : kept) test::write_file(layout.root / name, "{\"mounts\":[");

  auto guard = make_guard(layout, game);
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(recover_save_mounts(*guard, layout.runtime(game), "linux-x64").has_value());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(layout.root / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(layout.root / name)) << name;

  // A record written now leaves no temporary of its own.
  ASSERT_TRUE(mount_saves(*guard, game, layout.server).has_value());
  for (const auto& entry : fs::directory_iterator(layout.root)) {
    const std::string name = entry.path().filename().native();
    if (name.ends_with(".tmp")) {
      EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
    }
  }
}

TEST(SaveMounts, RecoveryWorksInTheRecordedVersionsFolder) {
  Layout layout;
  auto game = mounting_game("vendorgame");
  game.saves.mounts.resize(1);
  {
    auto guard = make_guard(layout, game, "1.0");
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(mount_saves(*guard, game, layout.server).has_value());
    ASSERT_TRUE(fs::is_symlink(layout.runtime(game) / "1.0" / "Saves"));
    // As after a crash: the links and the record stay.
    guard->mounts.clear();
    guard->job->released = true;
  }
  ASSERT_TRUE(fs::exists(layout.root / ".vantrel-mounts-vendorgame.json"));

  auto guard = make_guard(layout, game, "2.0");
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(recover_save_mounts(*guard, layout.runtime(game), "win32-x64").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.runtime(game) / "1.0" / "Saves")));
  EXPECT_FALSE(fs::exists(layout.root / ".vantrel-mounts-vendorgame.json"));
  EXPECT_EQ(guard->runtime_folder, layout.runtime(game) / "2.0");
}

TEST(SaveMounts, NothingThatIsNotItsOwnLinkIsReplacedOrRemoved) {
  const RunnerError kOccupied{RunnerErrorCode::spawn_failed,
                              "The runtime already contains a save directory. Move it explicitly; Vantrel Desktop "
                              "will not replace it."};
  Layout layout;
  auto game = mounting_game("shipped");
  game.saves.mounts.resize(1);
  auto guard = make_guard(layout, game);
  ASSERT_TRUE(guard.has_value());

  // A save folder shipped in the game's archive.
  fs::create_directories(layout.runtime(game) / "Saves");
  test::write_file(layout.runtime(game) / "Saves" / "shipped.db", "shipped");
  EXPECT_EQ(check_mount_locations_free(*guard, game),
            std::unexpected(RunnerError{RunnerErrorCode::fetch_failed,
                                        "A save mount location already exists in the runtime. Move or recover it "
                                        "before updating this game."}));
  EXPECT_EQ(mount_saves(*guard, game, layout.server), std::unexpected(kOccupied));
  EXPECT_EQ(test::read_file(layout.runtime(game) / "Saves" / "shipped.db"), "shipped");
  EXPECT_FALSE(fs::exists(layout.root / ".vantrel-mounts-shipped.json"));
  fs::remove_all(layout.runtime(game) / "Saves");

  // A dangling link counts as occupied too.
  fs::create_symlink(layout.temp / "gone", layout.runtime(game) / "Saves");
  EXPECT_FALSE(check_mount_locations_free(*guard, game).has_value());
  fs::remove(layout.runtime(game) / "Saves");

  // A recorded link that became a real folder stops the removal and removes nothing.
  ASSERT_TRUE(mount_saves(*guard, game, layout.server).has_value());
  fs::remove(layout.runtime(game) / "Saves");
  fs::create_directories(layout.runtime(game) / "Saves");
  test::write_file(layout.runtime(game) / "Saves" / "real.db", "real");
  EXPECT_EQ(remove_save_mounts(*guard),
            std::unexpected(RunnerError{RunnerErrorCode::fetch_failed,
                                        "A recorded save mount is now a real directory or cannot be inspected. No "
                                        "files were removed; repair it before updating."}));
  EXPECT_EQ(test::read_file(layout.runtime(game) / "Saves" / "real.db"), "real");
  EXPECT_TRUE(fs::exists(layout.root / ".vantrel-mounts-shipped.json")) << "the record stays for a later recovery";
  fs::remove_all(layout.runtime(game) / "Saves");
}

TEST(SaveMounts, RecoveryRefusesARecordItCannotTrustAndKeepsIt) {
  Layout layout;
  auto game = mounting_game("broken");
  const fs::path record = layout.root / ".vantrel-mounts-broken.json";
  auto guard = make_guard(layout, game);
  ASSERT_TRUE(guard.has_value());
  const RunnerError kNoOwnership{RunnerErrorCode::fetch_failed,
                                 "The saved runtime mount record lacks valid process ownership. Stop all users and "
                                 "repair it before updating this game."};
  struct Case {
    std::string text;
    RunnerError error;
  };
  const std::vector<Case> cases = {
      {"{\"mounts\":[{\"runtime\":\"Saves\",\"server\":\"world\"}],", kNoOwnership},
      {R"({"mounts":[]})", kNoOwnership},
      {R"({"mounts":[{"runtime":"../up","server":"world"}],"job":"Global\\VantrelSave-1"})",
       {RunnerErrorCode::fetch_failed, "The saved runtime mount record has an unsafe path."}},
      {R"({"mounts":[],"job":"VantrelGame-1"})",
       {RunnerErrorCode::fetch_failed, "The saved process ownership name is invalid."}},
  };
  for (const Case& c : cases) {
    test::write_file(record, c.text);
    EXPECT_EQ(recover_save_mounts(*guard, layout.runtime(game), "linux-x64"), std::unexpected(c.error)) << c.text;
    EXPECT_EQ(test::read_file(record), c.text);
  }
  fs::remove(record);
  EXPECT_TRUE(recover_save_mounts(*guard, layout.runtime(game), "linux-x64").has_value()) << "no record: nothing to do";
}

// A game can write its runtime root, so anything may stand at the record's name when
// recovery reads it. A link there is not followed to a record elsewhere, which recovery
// would act on; it and a pipe, a socket or a folder are refused by name, with what to do,
// and left as they are.
TEST(SaveMounts, RecoveryNamesWhatStandsAtTheRecordInsteadOfAFile) {
  for (test::Planted kind : test::every_planted_kind()) {
    Layout layout;
    auto game = mounting_game("planted");
    const fs::path record = layout.root / ".vantrel-mounts-planted.json";
    test::OutsideFile outside(layout.temp / "outside", R"({"mounts":[],"job":"Global\\VantrelSave-1"})");
    auto guard = make_guard(layout, game);
    ASSERT_TRUE(guard.has_value());
    test::plant(kind, record, outside.path());
    std::expected<void, RunnerError> recovered;
    EXPECT_TRUE(test::ends_without_waiting_on(record, [&] {
      recovered = recover_save_mounts(*guard, layout.runtime(game), "linux-x64");
    })) << test::planted_words(kind);
    const RunnerError expected{RunnerErrorCode::fetch_failed,
                               "The saved runtime mount record cannot be opened. " + record.string() +
                                   " is not a regular file (" + test::planted_words(kind) +
                                   "); move it out of the runtime folder and try again."};
    EXPECT_EQ(recovered, std::unexpected(expected)) << test::planted_words(kind);
    EXPECT_TRUE(test::still_planted(kind, record)) << test::planted_words(kind);
    EXPECT_TRUE(outside.unchanged()) << test::planted_words(kind);
  }
}

TEST(SaveMounts, RuntimeAndServerFoldersMustBeApart) {
  Layout layout;
  auto game = mounting_game("nested");
  auto guard = make_guard(layout, game);
  ASSERT_TRUE(guard.has_value());
  const RunnerError kNested{RunnerErrorCode::descriptor_invalid,
                            "Runtime and server folders must be separate when mounting saves."};
  for (const fs::path& server : {layout.runtime(game), layout.runtime(game) / "srv", layout.root}) {
    fs::create_directories(server);
    EXPECT_EQ(mount_saves(*guard, game, server), std::unexpected(kNested)) << server;
  }
  EXPECT_TRUE(guard->mounts.empty());
  EXPECT_FALSE(fs::exists(layout.root / ".vantrel-mounts-nested.json"));
}

TEST(SaveMounts, MountPathsStayInsideTheRuntimeFolder) {
  TempDir runtime;
  EXPECT_EQ(runtime_mount_path(runtime.path(), "a/b/Saves"), runtime.path() / "a" / "b" / "Saves");
  fs::create_symlink(runtime / "elsewhere", runtime / "a");
  EXPECT_EQ(runtime_mount_path(runtime.path(), "a/Saves").error().message,
            "A game file cannot be written through a symbolic link.");
  // The last part may be a link: it is the mount itself.
  EXPECT_EQ(runtime_mount_path(runtime.path(), "a"), runtime.path() / "a");
  for (const char* unsafe : {"../Saves", "/Saves", "a//b", "Saves/", "CON", "a:b"}) {
    EXPECT_EQ(runtime_mount_path(runtime.path(), unsafe),
              std::unexpected(RunnerError{RunnerErrorCode::descriptor_invalid, "A save mount path is unsafe."}))
        << unsafe;
  }
}

TEST(SaveMounts, VersionedRuntimeFolders) {
  const fs::path game = "/runtimes/vendorgame";
  EXPECT_EQ(versioned_runtime_dir(game, std::nullopt), game);
  EXPECT_EQ(versioned_runtime_dir(game, "1.4.5.8"), game / "1.4.5.8");
  EXPECT_EQ(versioned_runtime_dir(game, "../x"),
            std::unexpected(RunnerError{RunnerErrorCode::fetch_failed,
                                        "\"../x\" is not a version Vantrel can download: a version is numbers "
                                        "separated by dots, such as 1.4.5.8."}));
}

TEST(PathComponentsEqual, IgnoresOnlyWhatDoesNotNameAnotherPlace) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b", true},
           {"/a//b/", "/a/b", true},
           {"/a/./b", "/a/b", true},
           {"./a", "./a/", true},
           {"./a", "a", false},
           {"/a/b", "a/b", false},
           {"/a/b", "/a/c", false},
           {"/a/../b", "/b", false},
           {"/a/B", "/a/b", false},
       }) {
    EXPECT_EQ(path_components_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace vantrel::game::runner
