// The repair before a start, where no journal speaks: what a restore without one left is put
// back, and a set-aside world is never deleted on a guess.
#include "supervisor/restic/restore/repair.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/planted_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::journal_put;
using test::TempDir;

TEST(RepairInterruptedRestore, WhatARestoreWithoutAJournalLeftIsPutBackAndNothingIsDeletedOnAGuess) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::map<std::string, std::string> expected;             // path, content afterwards
    std::vector<std::string> gone;
    std::vector<std::string> kept_aside;
    std::vector<std::string> kept_copies = {};
    std::vector<std::pair<std::string, std::string>> second_names = {};  // new name, of this file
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
      // Once the person has moved the journal out: the restore's new copies of other paths
      // go, at the top and below; an old copy that is the file in place under a second name
      // goes; one that differs is kept and named.
      {"the copies of other paths a restore left",
       {{"world.vantrel-replaced/level.dat", "old"},
        {"server.properties", "level-name=world\n"},
        {"server.properties.vantrel-restoring", "level-name=restored\n"},
        {"mods/a.jar", "old jar"},
        {"mods/a.jar.vantrel-restoring", "new jar"},
        {"config.vantrel-restoring/new.toml", "new"},
        {"ops.json", "new"},
        {"ops.json.vantrel-replaced", "old"},
        {"whitelist.json", "listed"}},
       {{"world/level.dat", "old"},
        {"server.properties", "level-name=world\n"},
        {"mods/a.jar", "old jar"},
        {"ops.json", "new"},
        {"ops.json.vantrel-replaced", "old"},
        {"whitelist.json", "listed"}},
       {"server.properties.vantrel-restoring", "mods/a.jar.vantrel-restoring", "config.vantrel-restoring",
        "whitelist.json.vantrel-replaced"},
       {},
       {"ops.json.vantrel-replaced"},
       {{"whitelist.json.vantrel-replaced", "whitelist.json"}}},
      // Only names at the top tell of an interrupted restore; nothing inside a world is
      // looked at.
      {"a name like a copy's, with no copy of a restore at the top",
       {{"world/level.dat", "live"}, {"notes/plan.vantrel-restoring", "mine"}},
       {{"world/level.dat", "live"}, {"notes/plan.vantrel-restoring", "mine"}},
       {},
       {}},
      {"a name like a copy's inside the world",
       {{"world/level.dat", "live"},
        {"world/data.vantrel-restoring", "the game's"},
        {"ops.json.vantrel-restoring", "new"}},
       {{"world/level.dat", "live"}, {"world/data.vantrel-restoring", "the game's"}},
       {"ops.json.vantrel-restoring"},
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path server = dir / "srv";
    fs::create_directories(server);
    for (const auto& [path, content] : c.files) journal_put(server / path, content);
    for (const auto& [name, of] : c.second_names) fs::create_hard_link(server / of, server / name);
    journal_put(dir / ".srv.restoring" / "world" / "level.dat", "unpacked");

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().text;
    EXPECT_EQ(repaired->journal, RestoreRepair::Journal::none) << c.name;
    for (const auto& [path, content] : c.expected) EXPECT_EQ(test::read_file(server / path), content) << c.name;
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(server / path)) << c.name << ": " << path;
    std::vector<fs::path> kept;
    for (const auto& path : c.kept_aside) kept.push_back(server / path);
    EXPECT_EQ(repaired->kept_aside, kept) << c.name;
    std::vector<fs::path> kept_copies;
    for (const auto& path : c.kept_copies) kept_copies.push_back(server / path);
    EXPECT_EQ(repaired->kept_copies, kept_copies) << c.name;
    EXPECT_FALSE(fs::exists(dir / ".srv.restoring")) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::supervisor::restic
