// A picked zip: its names normalised or refused, its links left out, and an entry that is
// damaged, larger than it said or no longer in the zip that was listed never staged.
#include "supervisor/world_import/pick/zip_pick.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor::world_import {
namespace {

// A zip keeps where a link led, never what it led to: its links are left out of the
// listing, and the staging, or a refusal for want of a world, says how many.
TEST_F(StageWorld, ZipLinksAreLeftOutAndCounted) {
  const fs::path zip = dir / "universe.zip";
  test::write_zip(zip, std::vector{
                           test::ZipEntry::file("worlds/orbis/config.json", "{}"),
                           test::ZipEntry::symlink("worlds/orbis/chunks", "/mnt/other-disk/chunks"),
                           test::ZipEntry::symlink("worlds/orbis/./latest", "config.json"),
                       });
  g_script = [](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
    wi::StagePlan plan = plan_copying({});
    for (const auto& entry : seen.entries) plan.copies.push_back({entry.path, entry.path});
    plan.warnings = {"the importer's note"};
    return io::Stage{plan};
  };
  const std::string two_links =
      "Vantrel left out 2 links in the zip (the first is \"worlds/orbis/chunks\"): a zip holds where a link leads, not "
      "what it leads to. Pick the world's folder instead to bring that along.";
  const auto staged = stage_pick(zip);
  ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(staged));
  EXPECT_EQ(std::get<wi::StagePlan>(staged).warnings, (std::vector<std::string>{"the importer's note", two_links}));
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"worlds/orbis/config.json"}));
  std::vector<std::string> files;
  for (const auto& [path, kind] : test::tree_snapshot(stage / "files")) {
    if (!kind.starts_with("folder")) files.push_back(path);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"worlds/orbis/config.json"}));

  // The world file itself was a link: no world, and why there may be none.
  test::write_zip(zip, std::vector{test::ZipEntry::symlink("Castle.wld", "/home/me/Castle.wld")});
  g_script = [](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
    if (seen.entries.empty()) return io::Refuse{{wi::ImportRefusalCode::no_world, "There is no world here."}};
    return io::Refuse{{wi::ImportRefusalCode::unsupported_world, "listed"}};
  };
  EXPECT_EQ(stage_pick(zip), StagingResult(wi::ImportRefusal{
                                 wi::ImportRefusalCode::no_world,
                                 "There is no world here. Vantrel left out 1 link in the zip (\"Castle.wld\"): a zip "
                                 "holds where a link leads, not what it leads to. Pick the world's folder instead to "
                                 "bring that along."}));
}

TEST_F(StageWorld, ZipNamesAreNormalisedAndTheFirstOfARepeatedNameWins) {
  const fs::path zip = dir / "My World.zip";
  test::write_zip(zip, std::vector{
                           test::ZipEntry::folder("world/"),
                           test::ZipEntry::file("world//db/./a.dat", "first"),
                           test::ZipEntry::file("world/db/a.dat", "second one"),
                           test::ZipEntry::file("world/b.dat", "b"),
                       });
  (void)stage_pick(zip);
  ASSERT_EQ(g_seen.size(), 1u);
  ASSERT_EQ(g_seen.front().entries.size(), 2u);
  EXPECT_EQ(g_seen.front().entries[0], (wi::PickEntry{"world/db/a.dat", 5}));
  EXPECT_EQ(g_seen.front().entries[1], (wi::PickEntry{"world/b.dat", 1}));
  EXPECT_EQ(g_seen.front().name, "My World");

  // An empty zip starts with its end record and lists nothing.
  g_seen.clear();
  test::write_file(dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  (void)stage_pick(dir / "empty.zip");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_TRUE(g_seen.front().entries.empty());
  EXPECT_EQ(g_seen.front().name, "empty");

  // Three bytes are one picked file, named after itself.
  g_seen.clear();
  test::write_file(dir / "abc", "PK\x03");
  (void)stage_pick(dir / "abc");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen.front().entries, (std::vector<wi::PickEntry>{{"abc", 3}}));
  EXPECT_FALSE(g_seen.front().name.has_value());
}

TEST_F(StageWorld, ZipNamesThatLeaveTheWorldAreRefusedBeforeTheImporterRuns) {
  for (const std::string name : {"../evil", "a/../b", "./world/a.dat", "/abs", "world/.."}) {
    const fs::path zip = dir / "bad.zip";
    test::write_zip(zip, std::vector{test::ZipEntry::file("fine.dat", "f"), test::ZipEntry::file(name, "x")});
    EXPECT_EQ(stage_pick(zip),
              StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::unsafe_path,
                                              "The zip has a file whose name would place it outside the world, so "
                                              "Vantrel hasn't used it."}))
        << name;
    EXPECT_TRUE(g_seen.empty()) << name;
  }
  test::write_file(dir / "cut.zip", std::string("PK\x03\x04", 4) + "not really a zip");
  EXPECT_EQ(stage_pick(dir / "cut.zip"),
            StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                                            "This zip can't be opened. It may be incomplete; download it again."}));
}

TEST_F(StageWorld, AZipThatUsesANameForAFileAndAFolderIsRefusedBeforeTheImporterRuns) {
  struct Case {
    std::vector<std::string> names;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"world/a", "world/a/b.dat"}, true},
      {{"world/a/b/c.dat", "world/x.dat", "world/a/b"}, true},
      {{"world//a", "world/./a/b.dat"}, true},
      {{"world/a", "world/ab/c.dat", "world/a.d/e"}, false},
  };
  for (const Case& c : cases) {
    std::vector<test::ZipEntry> entries;
    for (const std::string& name : c.names) entries.push_back(test::ZipEntry::file(name, "x"));
    const fs::path zip = dir / "clash.zip";
    test::write_zip(zip, entries);
    g_seen.clear();
    const StagingResult result = stage_pick(zip);
    if (c.refused) {
      EXPECT_EQ(result, StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::unsafe_path,
                                                        "The zip uses one name for both a file and a folder, so "
                                                        "Vantrel hasn't used it."}))
          << c.names.front();
      EXPECT_TRUE(g_seen.empty()) << c.names.front();
    } else {
      EXPECT_EQ(g_seen.size(), 1u) << c.names.front();
    }
  }
}

// A zip is read by the index of each name it had when it was listed: one put in its place
// meanwhile is not read, and the staging folder is rolled back.
TEST_F(StageWorld, AZipReplacedAfterItWasListedIsNotRead) {
  const fs::path zip = dir / "world.zip";
  test::write_zip(zip, std::vector{test::ZipEntry::file("world/a.dat", "the world")});
  test::write_zip(dir / "other.zip", std::vector{test::ZipEntry::file("secret", "not the player's world")});
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    fs::rename(dir / "other.zip", zip);
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}})};
  };
  const StagingResult result = stage_pick(zip);
  ASSERT_TRUE(std::holds_alternative<wi::ImportRefusal>(result));
  EXPECT_EQ(std::get<wi::ImportRefusal>(result).code, wi::ImportRefusalCode::read_failed);
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(StageWorld, ADamagedZipEntryRollsTheStagingFolderBack) {
  const fs::path zip = dir / "world.zip";
  const std::string filler = "a stored run of bytes that the checksum covers";
  test::ZipEntry good = test::ZipEntry::file("world/a.dat", "good");
  test::ZipEntry damaged = test::ZipEntry::file("world/b.dat", "header " + filler);
  damaged.stored = true;
  test::write_zip(zip, std::vector{good, damaged});
  test::corrupt_stored_data(zip, filler);
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}, {"world/b.dat", "world/b.dat"}})};
  };
  for (const bool existed : {false, true}) {
    if (existed) fs::create_directories(stage);
    EXPECT_EQ(stage_pick(zip),
              StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                                              "The zip is damaged: a file in it didn't match its checksum. Download "
                                              "it again."}));
    EXPECT_EQ(fs::exists(stage), existed);
    if (existed) {
      EXPECT_TRUE(fs::is_empty(stage));
    }
  }
}

TEST_F(StageWorld, AZipEntryLargerThanItDeclaresRollsTheStagingFolderBack) {
  const fs::path zip = dir / "world.zip";
  test::write_zip(zip, std::vector{test::ZipEntry::file("world/a.dat", "good"),
                                   test::ZipEntry::file("world/b.dat", std::string(100'000, 'b'))});
  test::write_file(zip, test::with_declared_size(test::read_file(zip), "world/b.dat", 1'000));
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}, {"world/b.dat", "world/b.dat"}})};
  };
  for (const bool existed : {false, true}) {
    if (existed) fs::create_directories(stage);
    EXPECT_EQ(stage_pick(zip), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::too_large,
                                                               "A file in the world is larger than it said it was. "
                                                               "Download the world again."}));
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen.back().entries.back().size, 1'000u);  // the importer was shown what it declared
    EXPECT_EQ(fs::exists(stage), existed);
    if (existed) {
      EXPECT_TRUE(fs::is_empty(stage));
    }
  }
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
