// The checks of an importer's plan, made before anything is written.
#include "supervisor/world_import/plan_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

TEST_F(StageWorld, PlansAreCheckedBeforeAnythingIsWritten) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick);
  test::write_file(pick / "World.wld", "w");
  test::write_file(pick / "other.wld", "o");
  auto plan_with = [](std::function<void(wi::StagePlan&)> change) {
    wi::StagePlan plan = plan_copying({{"World.wld", "data/World.wld"}});
    change(plan);
    return plan;
  };
  struct Case {
    std::string name;
    wi::StagePlan plan;
    wi::ImportRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"no copies",
       plan_with([](wi::StagePlan& p) { p.copies.clear(); }),
       {wi::ImportRefusalCode::no_world, "There is no world in what you picked."}},
      {"a source that is not listed", plan_with([](wi::StagePlan& p) { p.copies[0].from = "world.wld"; }),
       kUnsafeWorldFile},
      {"an unsafe target", plan_with([](wi::StagePlan& p) { p.copies[0].to = "../World.wld"; }), kUnsafeWorldFile},
      {"targets that differ in case only", plan_with([](wi::StagePlan& p) {
         p.copies.push_back({"other.wld", "data/world.wld"});
       }),
       kUnsafeWorldFile},
      {"no presence pattern", plan_with([](wi::StagePlan& p) { p.present.clear(); }), kUnsafeWorldFile},
      {"a wildcard inside a name", plan_with([](wi::StagePlan& p) { p.present = {"data/*.wld"}; }), kUnsafeWorldFile},
      {"an unsafe INI edit", plan_with([](wi::StagePlan& p) {
         p.ini = {{"a.ini", "S", "K=", "v"}};
       }),
       kUnsafeWorldFile},
      {"an unsafe JSON edit", plan_with([](wi::StagePlan& p) {
         p.json = {{"c.json", "a..b", "v"}};
       }),
       kUnsafeWorldFile},
  };
  for (const Case& c : cases) {
    g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome { return io::Stage{c.plan}; };
    EXPECT_EQ(stage_pick(pick), StagingResult(c.refusal)) << c.name;
    EXPECT_FALSE(fs::exists(stage)) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }
}

TEST_F(StageWorld, FourGibibytesPassTheSizeCheckAndOneByteMoreDoesNot) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick);
  // Sparse files: only their listed sizes matter here.
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{
           {"a.dat", 3221225472}, {"b.dat", 1073741824}, {"c.dat", 1}}) {
    test::write_file(pick / name, "");
    fs::resize_file(pick / name, size);
  }
  // The staging folder lies below a file, so a plan that passes the checks fails at its
  // first folder instead of copying gigabytes.
  test::write_file(dir / "file", "");
  stage = dir / "file" / "stage";
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"a.dat", "a.dat"}, {"b.dat", "b.dat"}})};
  };
  EXPECT_EQ(stage_pick(pick),
            StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                                            "Vantrel couldn't save a copy of the world on this computer. Check "
                                            "there's free space and try again."}));
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"a.dat", "a.dat"}, {"b.dat", "b.dat"}, {"c.dat", "c.dat"}})};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::too_large,
                                                              "This world is larger than Vantrel can import (4 "
                                                              "GB)."}));
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
