// What the person is told of a journal the repair leaves alone.
#include "supervisor/restic/restore/remedy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/restic/restore/repair.hpp"
#include "support/planted_journal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::journal_put;
using test::TempDir;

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

}  // namespace
}  // namespace vantrel::supervisor::restic
