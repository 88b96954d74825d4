// The journal a restore keeps: what is written reads back, and a journal the program did not
// seal for the folder, or that names anything outside it, is not acted on.
#include "supervisor/restic/restore/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "supervisor/restic/restore/repair.hpp"
#include "support/planted_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::journal_put;
using test::TempDir;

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

}  // namespace
}  // namespace vantrel::supervisor::restic
