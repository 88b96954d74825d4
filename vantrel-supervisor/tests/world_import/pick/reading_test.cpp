// Reading the pick as it was listed: each requested path once, and nothing read through a
// link put or turned elsewhere after the listing.
#include "supervisor/world_import/pick/reading.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::world_import {
namespace {

// The backup beside a picked file is read only while it is the file that was listed: a
// link to it turned to another file meanwhile stops the import, and that file is not read.
TEST_F(StageWorld, ABackupLinkTurnedElsewhereAfterItWasListedIsNotRead) {
  test::write_file(dir / "Castle.wld", "the world");
  test::write_file(dir / "elsewhere.bak", "an older world");
  test::write_file(dir / "secret", "not the player's world");
  fs::create_symlink(dir / "elsewhere.bak", dir / "Castle.wld.bak");
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    fs::remove(dir / "Castle.wld.bak");
    fs::create_symlink(dir / "secret", dir / "Castle.wld.bak");
    return io::Stage{plan_copying({{"Castle.wld", "w/Castle.wld"}, {"Castle.wld.bak", "w/Castle.wld.bak"}})};
  };
  const StagingResult result = stage_pick(dir / "Castle.wld");
  ASSERT_TRUE(std::holds_alternative<wi::ImportRefusal>(result));
  EXPECT_EQ(std::get<wi::ImportRefusal>(result).code, wi::ImportRefusalCode::read_failed);
  EXPECT_FALSE(fs::exists(stage / "files/w/Castle.wld.bak"));
}

// A link that the player retargets after the listing is not followed to its new place:
// the file it leads to must be the one that was listed.
TEST_F(StageWorld, ALinkRetargetedAfterTheListingIsNotReadThroughIt) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick);
  test::write_file(dir / "world.dat", "mine");
  test::write_file(dir / "secret", "not the world");
  fs::create_symlink(dir / "world.dat", pick / "world.dat");
  const auto retarget = [&] {
    fs::remove(pick / "world.dat");
    fs::create_symlink(dir / "secret", pick / "world.dat");
  };
  g_script = [&](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
    if (!seen.contents.empty()) return io::Refuse{{wi::ImportRefusalCode::no_world, "read through the link"}};
    retarget();
    return io::NeedFiles{{{"world.dat", 100}}};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(kPickUnreadable));

  fs::remove(pick / "world.dat");
  fs::create_symlink(dir / "world.dat", pick / "world.dat");
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    retarget();
    return io::Stage{plan_copying({{"world.dat", "world/world.dat"}})};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(kPickUnreadable));
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(StageWorld, TheImporterIsCalledAtMostFourTimesAndEachPathIsReadOnce) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick / "sub");
  test::write_file(pick / "a.dat", "aaaaaaaaaa");
  test::write_file(pick / "sub" / "b.dat", "bbbb");
  int calls = 0;
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    ++calls;
    if (calls == 2) test::write_file(pick / "a.dat", "changed");  // asked again below: not read again
    return io::NeedFiles{{{"a.dat", 4}, {"sub/b.dat", 0}, {"a.dat", 100}}};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                                                              "Vantrel couldn't work out which world this is."}));
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(g_seen.size(), 4u);
  EXPECT_TRUE(g_seen[0].contents.empty());
  EXPECT_EQ(g_seen[3].contents, (std::map<std::string, std::string>{{"a.dat", "aaaa"}, {"sub/b.dat", ""}}));

  // A request for a path the pick does not list cannot be read.
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::NeedFiles{{{"missing.dat", 4}}};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(kPickUnreadable));
}

TEST_F(StageWorld, AFileSwappedForALinkAfterTheListingIsNotReadThroughIt) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick / "world");
  test::write_file(pick / "world" / "a.dat", "mine");
  test::write_file(dir / "secret", "not the player's to import");
  const auto swap_for_link = [&](const fs::path& listed) {
    fs::remove_all(listed);
    fs::create_symlink(dir / (listed.filename() == "world" ? "." : "secret"), listed);
  };

  // Asked for after the swap: the file itself is now a link.
  g_script = [&](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
    if (!seen.contents.empty()) return io::Refuse{{wi::ImportRefusalCode::no_world, "read through the link"}};
    swap_for_link(pick / "world" / "a.dat");
    return io::NeedFiles{{{"world/a.dat", 100}}};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(kPickUnreadable));

  // Copied after the swap: a folder on the way is now a link.
  fs::remove_all(pick / "world");
  fs::create_directories(pick / "world");
  test::write_file(pick / "world" / "secret", "mine");
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    swap_for_link(pick / "world");
    return io::Stage{plan_copying({{"world/secret", "world/secret"}})};
  };
  EXPECT_EQ(stage_pick(pick), StagingResult(kPickUnreadable));
  EXPECT_FALSE(fs::exists(stage));
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
