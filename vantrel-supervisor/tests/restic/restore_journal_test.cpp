// The repair before a start: what a restore's journal says is undone or finished, what a
// restore without one left is put back, a set-aside world is never deleted on a guess, and
// a journal that names anything outside the folder is not acted on.
#include "supervisor/restic/restore_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void journal_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

TEST(RestoreJournal, ReadsBackWhatWasWritten) {
  TempDir dir;
  const RestoreJournal journal{
      true,
      {RestoreUnit{"world", "world.vantrel-restoring", "world.vantrel-replaced"},
       RestoreUnit{"mods/new.jar", "mods/new.jar.2.vantrel-restoring", std::nullopt}},
  };
  ASSERT_TRUE(write_restore_journal(dir.path(), journal));
  const auto read = read_restore_journal(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, journal);
  fs::remove(dir / std::string(restore_journal_name));
  const auto none = read_restore_journal(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(RepairInterruptedRestore, AJournalThatNamesAnythingOutsideTheFolderIsNotActedOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"a path that climbs out",
       R"({"state":"placing","units":[{"path":"../outside","staged":"../x.vantrel-restoring"}]})"},
      {"an absolute path",
       R"({"state":"placing","units":[{"path":"/tmp/outside","staged":"/tmp/x.vantrel-restoring"}]})"},
      {"a staged copy in another folder",
       R"({"state":"placing","units":[{"path":"world","staged":"../world.vantrel-restoring"}]})"},
      {"an aside without its ending",
       R"({"state":"complete","units":[{"path":"world","staged":"world.vantrel-restoring","aside":"world.old"}]})"},
      {"an unknown state", R"({"state":"maybe","units":[]})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) {
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world" / "level.dat", "live");
    journal_put(server / "world.old" / "level.dat", "old");
    journal_put(dir / "outside" / "keep", "keep");
    journal_put(server / std::string(restore_journal_name), text);
    const auto whole = test::tree_snapshot(dir.path());

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_FALSE(repaired) << name;
    EXPECT_NE(repaired.error().text.find("cannot be used"), std::string::npos) << name << ": " << repaired.error().text;
    EXPECT_EQ(test::tree_snapshot(dir.path()), whole) << name;
  }
}

TEST(RepairInterruptedRestore, WhatARestoreWithoutAJournalLeftIsPutBackAndNothingIsDeletedOnAGuess) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::map<std::string, std::string> expected;             // path, content afterwards
    std::vector<std::string> gone;
    std::vector<std::string> kept_aside;
  };
  const Case cases[] = {
      {"a world set aside with none in its place",
       {{"world.vantrel-replaced/level.dat", "old"}, {"world.vantrel-restoring/level.dat", "half"}},
       {{"world/level.dat", "old"}},
       {"world.vantrel-replaced", "world.vantrel-restoring"},
       {}},
      {"a world made afresh beside the one set aside",
       {{"world/level.dat", "fresh"}, {"world.vantrel-replaced/level.dat", "the only copy"}},
       {{"world/level.dat", "fresh"}, {"world.vantrel-replaced/level.dat", "the only copy"}},
       {},
       {"world.vantrel-replaced"}},
      {"a recorded save set aside",
       {{".vantrel-saves.json", R"({"paths":["saves/0"]})"}, {"saves/0.vantrel-replaced/Level.sav", "old"}},
       {{"saves/0/Level.sav", "old"}},
       {"saves/0.vantrel-replaced"},
       {}},
      {"the world of the level name",
       {{"server.properties", "level-name=castle\n"}, {"castle_nether.vantrel-replaced/DIM-1/r.mca", "old"}},
       {{"castle_nether/DIM-1/r.mca", "old"}},
       {"castle_nether.vantrel-replaced"},
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path server = dir / "srv";
    fs::create_directories(server);
    for (const auto& [path, content] : c.files) journal_put(server / path, content);
    journal_put(dir / ".srv.restoring" / "world" / "level.dat", "unpacked");

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().text;
    EXPECT_EQ(repaired->journal, RestoreRepair::Journal::none) << c.name;
    for (const auto& [path, content] : c.expected) EXPECT_EQ(test::read_file(server / path), content) << c.name;
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(server / path)) << c.name << ": " << path;
    std::vector<fs::path> kept;
    for (const auto& path : c.kept_aside) kept.push_back(server / path);
    EXPECT_EQ(repaired->kept_aside, kept) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".srv.restoring")) << c.name;
  }
}

TEST(RepairInterruptedRestore, AJournalIsUndoneUntilCompleteAndFinishedAfter) {
  const RestoreJournal journal{
      false,
      {RestoreUnit{"world", "world.vantrel-restoring", "world.vantrel-replaced"},
       RestoreUnit{"mods/a.jar", "mods/a.jar.vantrel-restoring", "mods/a.jar.vantrel-replaced"},
       RestoreUnit{"config", "config.vantrel-restoring", std::nullopt}}};
  {
    // Stopped with the world moved aside and its new copy not yet in place, the jar
    // replaced, and the new folder in place.
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world.vantrel-replaced" / "level.dat", "old");
    journal_put(server / "world.vantrel-restoring" / "level.dat", "new");
    journal_put(server / "mods" / "a.jar", "new jar");
    journal_put(server / "mods" / "a.jar.vantrel-replaced", "old jar");
    journal_put(server / "config" / "new.toml", "new");
    ASSERT_TRUE(write_restore_journal(server, journal));

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << repaired.error().text;
    EXPECT_EQ(repaired->journal, RestoreRepair::Journal::undone);
    EXPECT_EQ(test::tree_snapshot(server), (std::map<std::string, std::string>{
                                               {"mods", "folder"},
                                               {"mods/a.jar", test::tree_snapshot(server)["mods/a.jar"]},
                                               {"world", "folder"},
                                               {"world/level.dat", test::tree_snapshot(server)["world/level.dat"]}}));
    EXPECT_EQ(test::read_file(server / "world" / "level.dat"), "old");
    EXPECT_EQ(test::read_file(server / "mods" / "a.jar"), "old jar");
  }
  {
    // Stopped once everything was in place, while the old copies were being removed.
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world" / "level.dat", "new");
    journal_put(server / "world.vantrel-replaced" / "level.dat", "old");
    journal_put(server / "mods" / "a.jar", "new jar");
    journal_put(server / "config" / "new.toml", "new");
    RestoreJournal complete = journal;
    complete.complete = true;
    ASSERT_TRUE(write_restore_journal(server, complete));

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << repaired.error().text;
    EXPECT_EQ(repaired->journal, RestoreRepair::Journal::finished);
    const auto tree = test::tree_snapshot(server);
    EXPECT_EQ(tree.size(), 6u);
    EXPECT_EQ(test::read_file(server / "world" / "level.dat"), "new");
    EXPECT_EQ(test::read_file(server / "mods" / "a.jar"), "new jar");
    EXPECT_EQ(test::read_file(server / "config" / "new.toml"), "new");
    EXPECT_FALSE(fs::exists(server / "world.vantrel-replaced"));
  }
}

}  // namespace
}  // namespace vantrel::supervisor::restic
