// The repair before a start: what a restore's journal says is undone or finished, what a
// restore without one left is put back, a set-aside world is never deleted on a guess, a
// journal the program did not seal for the folder or that names anything outside it is not
// acted on, and a path that holds anything but the copy the journal recorded is never
// touched.
#include "supervisor/restic/restore/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/planted_journal.hpp"
#include "support/scoped_env.hpp"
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

using test::journal_identity;

TEST(RestoreJournal, ReadsBackWhatWasWritten) {
  TempDir dir;
  for (const bool staging : {false, true}) {
    const RestoreJournal journal{
        !staging,
        {RestoreUnit{"world", "world.vantrel-restoring", "world.vantrel-replaced", FileIdentity{7, 11},
                     FileIdentity{7, 12}},
         RestoreUnit{"mods/new.jar", "mods/new.jar.2.vantrel-restoring", std::nullopt,
                     staging ? std::nullopt : std::optional(FileIdentity{7, 18'446'744'073'709'551'615u}),
                     std::nullopt}},
        staging,
        std::uint64_t{7},
    };
    ASSERT_TRUE(write_restore_journal(dir.path(), journal));
    const auto read = read_restore_journal(dir.path());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, journal);
  }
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
      {"a copy told by something that is not its numbers",
       R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring","stagedId":{"dev":-1,"ino":2}}]})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) {
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world" / "level.dat", "live");
    journal_put(server / "world.old" / "level.dat", "old");
    journal_put(dir / "outside" / "keep", "keep");
    test::plant_sealed_journal(server, text);
    const auto whole = test::tree_snapshot(dir.path());

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_FALSE(repaired) << name;
    EXPECT_NE(repaired.error().text.find("cannot be used"), std::string::npos) << name << ": " << repaired.error().text;
    // What the person can do: the file, named, moved away once they have looked.
    EXPECT_TRUE(repaired.error().remedy.starts_with("Check the world in " + server.string() + ", then move " +
                                                    std::string(restore_journal_name) + " out of that folder"))
        << name << ": " << repaired.error().remedy;
    EXPECT_EQ(test::tree_snapshot(dir.path()), whole) << name;
  }
}

// Each journal the program did not seal for this folder, every one of which a repair
// acting on it would delete data with: refused, naming the journal and what the person can
// do, and nothing changes, in the folder or beside it.
TEST(RepairInterruptedRestore, AJournalWithoutThisUsersSealIsNeverActedOn) {
  for (const auto& forged : test::forged_journals()) {
    TempDir dir;
    const fs::path server = dir / "server";
    const fs::path elsewhere = dir / "elsewhere";
    test::make_journal_server_folder(server);
    test::make_journal_server_folder(elsewhere);
    forged.plant(server, elsewhere);
    const auto whole = test::tree_snapshot(dir.path());

    const auto repaired = repair_interrupted_restore(server);
    EXPECT_FALSE(repaired) << forged.name << ": acted on";
    if (!repaired) {
      EXPECT_EQ(repaired.error().text, "the record of an interrupted restore, " +
                                           (server / std::string(restore_journal_name)).string() +
                                           ", cannot be used: it does not carry the seal that Vantrel puts on each "
                                           "journal it writes in this folder, so it may have been made or changed "
                                           "by something else")
          << forged.name;
      EXPECT_EQ(repaired.error().remedy, "Check the world in " + server.string() + ", then move " +
                                             std::string(restore_journal_name) +
                                             " out of that folder to use the folder as it is.")
          << forged.name;
    }
    EXPECT_EQ(test::tree_snapshot(dir.path()), whole) << forged.name;
    // A restore into the folder is refused alike until the person has decided.
    EXPECT_FALSE(read_restore_journal(server)) << forged.name;
  }
}

// A journal refused sends the person to where the world is: world folders the restore set
// aside with nothing in their place are named there; and where only the key's mode keeps
// the journal from being acted on, making the key trusted comes first.
TEST(RepairInterruptedRestore, ARefusedJournalSendsThePersonToWhereTheWorldIs) {
  TempDir dir;
  test::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
  const fs::path server = dir / "server";
  journal_put(server / "world.vantrel-replaced" / "level.dat", "old");
  journal_put(server / "world_nether.vantrel-replaced" / "DIM-1" / "r.mca", "old");
  journal_put(server / "world_the_end" / "DIM1" / "r.mca", "in place");
  test::plant_sealed_journal(server, R"({"state":"placing","units":[]})");
  const std::string journal = std::string(restore_journal_name);
  const std::string manual = "heck the world in " + (server / "world.vantrel-replaced").string() + " and " +
                             (server / "world_nether.vantrel-replaced").string() +
                             ", where the interrupted restore set them aside, then move " + journal + " out of " +
                             server.string() +
                             " to use the folder as it is: Vantrel then puts the world back in its place first.";
  const auto whole = test::tree_snapshot(server);

  ASSERT_EQ(::chmod((dir / "state" / "vantrel" / "record.key").c_str(), 0640), 0);
  auto repaired = repair_interrupted_restore(server);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().remedy,
            "Once the key is trusted again, try again: Vantrel then puts the interrupted restore right. Otherwise c" +
                manual);

  // Unsealed: only the way without the journal is left.
  fs::remove(dir / "state" / "vantrel" / "record.key");
  repaired = repair_interrupted_restore(server);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().remedy, "C" + manual);
  EXPECT_EQ(test::tree_snapshot(server), whole);

  // Taken, the world comes back under its names.
  fs::remove(server / journal);
  repaired = repair_interrupted_restore(server);
  ASSERT_TRUE(repaired) << repaired.error().text;
  EXPECT_EQ(test::read_file(server / "world" / "level.dat"), "old");
  EXPECT_EQ(test::read_file(server / "world_nether" / "DIM-1" / "r.mca"), "old");
}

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

// The journal a restore of world, mods/a.jar and the new folder config wrote, with the
// identities of the copies as they stand now: the new one where it is (its staged name, or
// its place), the old one where it is (its aside name, or its place).
RestoreJournal journal_of_copies(const fs::path& server, bool complete) {
  RestoreJournal journal{
      complete,
      {RestoreUnit{"world", "world.vantrel-restoring", "world.vantrel-replaced", {}, {}},
       RestoreUnit{"mods/a.jar", "mods/a.jar.vantrel-restoring", "mods/a.jar.vantrel-replaced", {}, {}},
       RestoreUnit{"config", "config.vantrel-restoring", std::nullopt, {}, {}}},
      false,
      std::nullopt};
  for (auto& unit : journal.units) {
    const auto here = [&](const std::string& name) { return file_identity(server / name); };
    unit.staged_identity = here(unit.staged) ? here(unit.staged) : here(unit.path);
    if (unit.aside) unit.aside_identity = here(*unit.aside) ? here(*unit.aside) : FileIdentity{0, 0};
  }
  return journal;
}

TEST(RepairInterruptedRestore, AJournalIsUndoneUntilCompleteAndFinishedAfter) {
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
    ASSERT_TRUE(write_restore_journal(server, journal_of_copies(server, false)));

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
    ASSERT_TRUE(write_restore_journal(server, journal_of_copies(server, true)));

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

// A journal in a folder that holds a live world and a folder outside it, and something
// at one of the paths the journal names that its restore did not make there.
struct ForeignCopy {
  std::string name;
  std::string named_path;  // the path the refusal names, below the server folder
  // Arranges the server folder and gives the journal's text.
  std::function<std::string(const fs::path& server, const fs::path& outside, const fs::path& held)> arrange;
};

// Records what stands at `path`, keeps it alive under `held` (so that its inode is not
// given to the next file made) and puts `replace` in its place.
std::string replaced_after_recording(const fs::path& path, const fs::path& held,
                                     const std::function<void(const fs::path&)>& replace) {
  const std::string recorded = journal_identity(path);
  fs::create_directories(held);
  fs::rename(path, held / fmt::format("{}", std::distance(fs::directory_iterator(held), fs::directory_iterator())));
  replace(path);
  return recorded;
}

TEST(RepairInterruptedRestore, APathThatHoldsAnythingButTheRecordedCopyStopsTheRepairBeforeItChangesAnything) {
  const auto another_folder = [](const fs::path& path) { journal_put(path / "level.dat", "someone else's"); };
  const ForeignCopy cases[] = {
      {"a journal that says nothing of the copies its restore made", "world",
       [](const fs::path&, const fs::path&, const fs::path&) {
         return std::string(R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring"}]})");
       }},
      {"an earlier version's journal with the old world aside", "world",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "set aside");
         return std::string(
             R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced"}]})");
       }},
      {"a staged copy replaced by another folder", "world.vantrel-restoring",
       [&](const fs::path& server, const fs::path&, const fs::path& held) {
         journal_put(server / "world.vantrel-restoring" / "level.dat", "the restore's");
         const std::string staged = replaced_after_recording(server / "world.vantrel-restoring", held, another_folder);
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             staged, journal_identity(server / "world"));
       }},
      {"an aside replaced by another folder", "world.vantrel-replaced",
       [&](const fs::path& server, const fs::path&, const fs::path& held) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "the old world");
         const std::string aside = replaced_after_recording(server / "world.vantrel-replaced", held, another_folder);
         return fmt::format(
             R"({{"state":"complete","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), aside);
       }},
      {"an aside that is a link to a folder outside", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path& outside, const fs::path& held) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "the old world");
         const std::string aside =
             replaced_after_recording(server / "world.vantrel-replaced", held,
                                      [&](const fs::path& path) { fs::create_directory_symlink(outside, path); });
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), aside);
       }},
      {"a staged copy that is a link to a folder outside", "config.vantrel-restoring",
       [](const fs::path& server, const fs::path& outside, const fs::path& held) {
         journal_put(server / "config.vantrel-restoring" / "new.toml", "the restore's");
         const std::string staged =
             replaced_after_recording(server / "config.vantrel-restoring", held,
                                      [&](const fs::path& path) { fs::create_directory_symlink(outside, path); });
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"config","staged":"config.vantrel-restoring","stagedId":{}}}]}})",
             staged);
       }},
      {"the new world in place and the old one gone from aside", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{{"dev":0,"ino":0}}}}]}})",
             journal_identity(server / "world"));
       }},
      {"a copy still being made that holds more than an empty folder", "world.vantrel-restoring",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "world.vantrel-restoring" / "level.dat", "not the restore's");
         return fmt::format(
             R"({{"state":"staging","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","asideId":{}}}]}})",
             journal_identity(server / "world"));
       }},
      // Journals that name what stands as what they expect, as anything that can write in
      // the folder can make them.
      {"a journal that records the live world as its new copy, made where there was none", "world",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "world"));
       }},
      {"a journal that records a link to a folder outside as the old world", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         fs::create_directory_symlink("../outside", server / "world.vantrel-replaced");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), journal_identity(server / "world.vantrel-replaced"));
       }},
      {"a journal that records a live file under a second name as its new copy", "ops.json.vantrel-restoring",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "ops.json", "[\"an operator\"]");
         fs::create_hard_link(server / "ops.json", server / "ops.json.vantrel-restoring");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"ops.json","staged":"ops.json.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "ops.json"));
       }},
      {"a new copy at a name no restore gives one", "keep.vantrel-restoring",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "keep.vantrel-restoring" / "level.dat", "a player's own copy");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"config","staged":"keep.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "keep.vantrel-restoring"));
       }},
      {"an old copy at a name no restore gives one", "backup.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "backup.vantrel-replaced" / "level.dat", "another world");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world","staged":"world.vantrel-restoring","aside":"backup.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
             journal_identity(server / "world"), journal_identity(server / "backup.vantrel-replaced"));
       }},
      {"a unit that is an older world kept aside", "world.vantrel-replaced",
       [](const fs::path& server, const fs::path&, const fs::path&) {
         journal_put(server / "world.vantrel-replaced" / "level.dat", "the older world, kept for the player");
         return fmt::format(
             R"({{"state":"placing","units":[{{"path":"world.vantrel-replaced","staged":"world.vantrel-replaced.vantrel-restoring","stagedId":{}}}]}})",
             journal_identity(server / "world.vantrel-replaced"));
       }},
      {"an old copy neither in place nor aside", "server.properties",
       [](const fs::path&, const fs::path&, const fs::path&) {
         return std::string(
             R"({"state":"placing","units":[{"path":"server.properties","staged":"server.properties.vantrel-restoring","aside":"server.properties.vantrel-replaced","stagedId":{"dev":1,"ino":2},"asideId":{"dev":1,"ino":3}}]})");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path server = dir / "server";
    const fs::path outside = dir / "outside";
    journal_put(server / "world" / "level.dat", "the live world");
    journal_put(server / "world" / "region" / "r.0.0.mca", std::string(10'000, 'r'));
    journal_put(outside / "level.dat", "outside the server folder");
    test::plant_sealed_journal(server, c.arrange(server, outside, dir / "held"));
    const auto whole = test::tree_snapshot(dir.path());

    const auto repaired = repair_interrupted_restore(server);
    EXPECT_FALSE(repaired) << c.name << ": acted on";
    if (!repaired) {
      EXPECT_NE(repaired.error().text.find((server / c.named_path).string()), std::string::npos)
          << c.name << ": " << repaired.error().text;
      EXPECT_NE(repaired.error().remedy.find(std::string(restore_journal_name)), std::string::npos)
          << c.name << ": " << repaired.error().remedy;
    }
    // Byte for byte, the journal included: the next start is refused the same way until
    // the person has decided.
    EXPECT_EQ(test::tree_snapshot(dir.path()), whole) << c.name;
  }
}

// A journal whose new copy and old copy are one file (two names of it, in place and aside):
// moving one name over the other changes nothing, so after the undo the aside is still
// there, and the folder is not said to be as it was.
TEST(RepairInterruptedRestore, AnUndoIsSaidToHavePutTheFolderBackOnlyOnceEveryPathIsFoundAsItWas) {
  TempDir dir;
  const fs::path server = dir / "server";
  journal_put(server / "world" / "level.dat", "the live world");
  journal_put(server / "ops.json", "[]");
  fs::create_hard_link(server / "ops.json", server / "ops.json.vantrel-replaced");
  const std::string ops = journal_identity(server / "ops.json");
  test::plant_sealed_journal(
      server,
      fmt::format(
          R"({{"state":"placing","units":[{{"path":"ops.json","staged":"ops.json.vantrel-restoring","aside":"ops.json.vantrel-replaced","stagedId":{},"asideId":{}}}]}})",
          ops, ops));

  const auto repaired = repair_interrupted_restore(server);
  ASSERT_FALSE(repaired) << "said to be as it was";
  EXPECT_EQ(repaired.error().text, "the interrupted restore recorded in " +
                                       (server / std::string(restore_journal_name)).string() + " was undone, but " +
                                       (server / "ops.json.vantrel-replaced").string() + " is not as it was before it");
  EXPECT_NE(repaired.error().remedy.find(std::string(restore_journal_name)), std::string::npos);
  EXPECT_TRUE(fs::exists(server / std::string(restore_journal_name)));
  EXPECT_EQ(test::read_file(server / "world" / "level.dat"), "the live world");
  EXPECT_EQ(test::read_file(server / "ops.json"), "[]");
}

TEST(RepairInterruptedRestore, TheRestoresOwnCopiesAreKnownWhileBeingMadeAndOnAFileSystemThatCameBack) {
  {
    // Stopped while the new copies were being made: they are empty, or links, and go.
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world" / "level.dat", "the live world");
    journal_put(server / "ops.json", "[]");
    const auto before = test::tree_snapshot(server);
    fs::create_directory(server / "world.vantrel-restoring");
    test::write_file(server / "ops.json.vantrel-restoring", "");
    fs::create_symlink("a.jar", server / "latest.jar.vantrel-restoring");
    test::plant_sealed_journal(
        server,
        fmt::format(
            R"({{"state":"staging","units":[)"
            R"({{"path":"world","staged":"world.vantrel-restoring","aside":"world.vantrel-replaced","asideId":{}}},)"
            R"({{"path":"ops.json","staged":"ops.json.vantrel-restoring","aside":"ops.json.vantrel-replaced","asideId":{}}},)"
            R"({{"path":"latest.jar","staged":"latest.jar.vantrel-restoring"}},)"
            R"({{"path":"config","staged":"config.vantrel-restoring"}}]}})",
            journal_identity(server / "world"), journal_identity(server / "ops.json")));

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << repaired.error().text;
    EXPECT_EQ(repaired->journal, RestoreRepair::Journal::undone);
    EXPECT_EQ(test::tree_snapshot(server), before);
  }
  {
    // The journal was written on a device number the folder's file system no longer has.
    TempDir dir;
    const fs::path server = dir / "server";
    journal_put(server / "world.vantrel-replaced" / "level.dat", "old");
    journal_put(server / "world" / "level.dat", "new");
    RestoreJournal journal{
        false,
        {RestoreUnit{"world", "world.vantrel-restoring", "world.vantrel-replaced", file_identity(server / "world"),
                     file_identity(server / "world.vantrel-replaced")}},
        false,
        std::nullopt};
    const std::uint64_t then = journal.units[0].staged_identity->device + 1;
    journal.folder_device = then;
    journal.units[0].staged_identity->device = then;
    journal.units[0].aside_identity->device = then;
    ASSERT_TRUE(write_restore_journal(server, journal));

    const auto repaired = repair_interrupted_restore(server);
    ASSERT_TRUE(repaired) << repaired.error().text;
    EXPECT_EQ(test::read_file(server / "world" / "level.dat"), "old");
    EXPECT_EQ(test::tree_snapshot(server).size(), 2u);
  }
}

}  // namespace
}  // namespace vantrel::supervisor::restic
