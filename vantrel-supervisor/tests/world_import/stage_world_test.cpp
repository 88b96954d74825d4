// World staging from end to end with a scripted importer: a game without one, and what a
// staged world's copy leaves in the staging folder, the record written last.
#include "supervisor/world_import/stage_world.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisor/world_import/staged_record.hpp"
#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

TEST_F(StageWorld, AGameWithoutAnImporterIsRefusedByItsName) {
  game.id = "Scripted";
  EXPECT_EQ(stage_pick(dir.path()), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::no_importer,
                                                                    "Vantrel can't import worlds for Scripted Game "
                                                                    "yet."}));
  game.name.clear();
  EXPECT_EQ(stage_pick(dir.path()), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::no_importer,
                                                                    "Vantrel can't import worlds for Scripted yet."}));
  EXPECT_TRUE(g_seen.empty());

  game.id = "scripted";
  EXPECT_EQ(stage_pick(dir / "missing"), StagingResult(kPickUnreadable));
}

TEST_F(StageWorld, CopiesReportProgressAndTheRecordIsWrittenLast) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick / "db");
  const std::string big(9 * 1024 * 1024 + 5, 'b');
  test::write_file(pick / "db" / "big.dat", big);
  test::write_file(pick / "small.dat", "small");
  fs::permissions(pick / "small.dat", fs::perms(0600));
  wi::StagePlan plan = plan_copying({{"small.dat", "world/a/small.dat"}, {"db/big.dat", "world/big.dat"}});
  plan.world = wi::World{"Castle", {{"Size", "9.0 MB"}}};
  plan.ini = {{"server.ini", "Server", "World", "Castle"}};
  plan.warnings = {"note"};
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome { return io::Stage{plan}; };

  fs::create_directories(stage);
  EXPECT_EQ(stage_pick(pick), StagingResult(plan));
  const std::uint64_t total = big.size() + 5;
  EXPECT_EQ(events, (std::vector<wi::ImportEvent>{
                        wi::import_event::Progress{"copy", 0, total},
                        wi::import_event::Progress{"copy", 5, total},
                        wi::import_event::Progress{"copy", 5 + 8 * 1024 * 1024, total},
                        wi::import_event::Progress{"copy", total, total},
                    }));
  EXPECT_EQ(test::read_file(stage / "files/world/a/small.dat"), "small");
  EXPECT_EQ(test::read_file(stage / "files/world/big.dat"), big);
  wi::Staged record{
      .format = 1, .game = "scripted", .world = plan.world, .present = plan.present, .ini = plan.ini, .json = {}};
  EXPECT_EQ(test::read_file(stage / "import.json"), write_staged_record(record));
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
