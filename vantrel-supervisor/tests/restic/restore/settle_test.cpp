// A journal's restore undone until it is complete and finished after, and an undo said to
// have put the folder back only once every path is found as it was.
#include "supervisor/restic/restore/settle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "supervisor/restic/restore/repair.hpp"
#include "support/planted_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::journal_identity;
using test::journal_put;
using test::TempDir;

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

}  // namespace
}  // namespace vantrel::supervisor::restic
