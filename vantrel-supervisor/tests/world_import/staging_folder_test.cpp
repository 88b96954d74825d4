// The staging folder: refused inside what was picked, and written into and rolled back only
// below the folder that was checked.
#include "supervisor/world_import/staging_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "supervisor/files/write_all.hpp"
#include "supervisor/world_import/refusals.hpp"
#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::world_import {
namespace {

// Staging writes only inside its own folder: a staging folder that lies in what was picked,
// or in a folder that a link in it leads to (named by either path), would be written into
// the player's world, and the next import of it would find two worlds. Such a staging is
// refused before the importer runs, and neither the world nor the staging folder changes.
TEST_F(StageWorld, AStagingFolderInsideWhatWasPickedIsRefusedBeforeAnythingIsWritten) {
  const auto inside = [](std::string link) {
    return wi::ImportRefusal{wi::ImportRefusalCode::unsafe_path,
                             link.empty() ? std::string("The staging folder lies inside what you picked, and Vantrel "
                                                        "never writes into what it imports from. Choose a staging "
                                                        "folder outside it.")
                                          : "The staging folder lies inside the folder that the link \"" + link +
                                                "\" in what you picked leads to, and Vantrel never writes into what "
                                                "it imports from. Choose a staging folder outside it."};
  };
  struct Case {
    std::string name;
    std::string pick;   // below the case's folder
    std::string stage;  // below the case's folder
    bool stage_exists;
    std::optional<wi::ImportRefusal> refusal;  // none: staged
  };
  const std::vector<Case> cases = {
      {"a new folder in the pick", "universe", "universe/staged", false, inside("")},
      {"an empty folder deep in the pick", "universe", "universe/worlds/orbis/empty", true, inside("")},
      {"the picked folder itself, empty", "empty", "empty", true, inside("")},
      {"a new folder through a link in the pick", "universe", "universe/worlds/orbis/chunks/staged", false,
       inside("worlds/orbis/chunks")},
      {"the folder a link leads to, by its own path", "universe", "other-disk/chunks/region/staged", false,
       inside("worlds/orbis/chunks")},
      {"through a link to the pick from outside it", "universe", "to-universe/staged", false, inside("")},
      // Made name by name, "new" first, then up out of it: the staging folder lands in the pick.
      {"a new folder and back up out of it into the pick", "universe", "other-disk/new/../../universe/staged", false,
       inside("")},
      {"beside the pick", "universe", "staged", false, std::nullopt},
      {"beside the folder a link leads to", "universe", "other-disk/staged", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir / "case";
    fs::remove_all(here);
    fs::create_directories(here / "universe/worlds/orbis");
    fs::create_directories(here / "empty");
    test::write_file(here / "universe/worlds/orbis/config.json", "{}");
    fs::create_directories(here / "other-disk/chunks/region");
    test::write_file(here / "other-disk/chunks/region/0.0.bin", "chunk");
    fs::create_symlink(here / "other-disk/chunks", here / "universe/worlds/orbis/chunks");
    fs::create_symlink(here / "universe", here / "to-universe");
    stage = here / c.stage;
    if (c.stage_exists) fs::create_directories(stage);
    g_script = [](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
      wi::StagePlan plan = plan_copying({});
      for (const auto& entry : seen.entries) plan.copies.push_back({entry.path, "universe/" + entry.path});
      if (plan.copies.empty()) return io::Refuse{{wi::ImportRefusalCode::no_world, "nothing"}};
      return io::Stage{plan};
    };
    const auto world_before = test::tree_snapshot(here / "universe");
    const auto other_disk_before = test::tree_snapshot(here / "other-disk/chunks");
    g_seen.clear();
    const StagingResult result = stage_pick(here / c.pick);
    if (c.refusal) {
      EXPECT_EQ(result, StagingResult(*c.refusal));
      EXPECT_TRUE(g_seen.empty());
      EXPECT_EQ(fs::exists(stage), c.stage_exists);
    } else {
      ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(result));
      EXPECT_EQ(test::read_file(stage / "files/universe/worlds/orbis/chunks/region/0.0.bin"), "chunk");
    }
    EXPECT_EQ(test::tree_snapshot(here / "universe"), world_before);
    EXPECT_EQ(test::tree_snapshot(here / "other-disk/chunks"), other_disk_before);
  }
}

// The staging folder checked against the pick is the one written into, to the last write
// and the last removal: a parent of it swapped for a link to the pick during the copy (by
// the test's own hook on the progress events, after the first file), or a `files` folder
// planted in it as a link to the pick before the copy, leads nothing into the pick. The
// staging ends as it would have in the folder that was checked, and the pick's own
// "staged/keep.txt" stays.
TEST_F(StageWorld, WritesAndRemovalsStayInTheStagingFolderThatWasChecked) {
  struct Case {
    std::string name;
    bool stage_exists;
    bool after_first_file;  // when the hook runs: after the first file, or before any
    bool second_fails;      // the second file's link turned elsewhere: the copy fails and is rolled back
    std::function<void(const fs::path& here)> hook;
  };
  const auto swap_parent = [](const fs::path& here) {
    fs::rename(here / "parent", here / "parent.checked");
    fs::create_symlink(here / "pick", here / "parent");
  };
  const std::vector<Case> cases = {
      {"a parent swapped during the copy", false, true, false, swap_parent},
      {"a parent swapped during a copy that fails", false, true, true, swap_parent},
      {"a parent of an existing staging folder swapped during a copy that fails", true, true, true, swap_parent},
      {"files planted as a link to the pick", true, false, false,
       [](const fs::path& here) { fs::create_symlink(here / "pick", here / "parent/staged/files"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir / "case";
    fs::remove_all(here);
    fs::create_directories(here / "pick/staged");
    fs::create_directories(here / "parent");
    fs::create_directories(here / "elsewhere");
    test::write_file(here / "pick/a.dat", "a");
    test::write_file(here / "pick/staged/keep.txt", "the player's");
    test::write_file(here / "elsewhere/b.dat", "b");
    fs::create_symlink(here / "elsewhere/b.dat", here / "pick/b.dat");
    stage = here / "parent/staged";
    if (c.stage_exists) fs::create_directories(stage);
    const auto pick_before = test::tree_snapshot(here / "pick");
    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Stage{plan_copying({{"a.dat", "world/a.dat"}, {"b.dat", "world/sub/b.dat"}})};
    };
    bool hooked = false;
    const auto emit = [&](const wi::ImportEvent& event) {
      const auto& progress = std::get<wi::import_event::Progress>(event);
      if (hooked || (progress.received > 0) != c.after_first_file) return;
      hooked = true;
      c.hook(here);
      if (c.second_fails) {
        test::write_file(here / "elsewhere/another.dat", "another file");
        fs::rename(here / "elsewhere/another.dat", here / "elsewhere/b.dat");
      }
    };
    const StagingResult result = stage_world(game, (here / "pick").string(), stage, {}, emit, kScripted);
    EXPECT_TRUE(hooked);
    EXPECT_EQ(test::tree_snapshot(here / "pick"), pick_before);
    EXPECT_TRUE(fs::exists(here / "pick/staged/keep.txt"));
    const fs::path checked = c.after_first_file ? here / "parent.checked/staged" : stage;
    if (c.second_fails) {
      EXPECT_EQ(result, StagingResult(kPickUnreadable));
      EXPECT_EQ(fs::exists(checked), c.stage_exists);
      if (c.stage_exists) {
        EXPECT_EQ(test::tree_snapshot(checked), (std::map<std::string, std::string>{}));
      }
    } else if (c.after_first_file) {
      EXPECT_TRUE(std::holds_alternative<wi::StagePlan>(result));
      const auto staged = test::tree_snapshot(checked);
      EXPECT_EQ(staged.size(), 6u) << "files, files/world, files/world/sub, the two files and import.json";
      if (fs::exists(checked / "files/world/sub/b.dat")) {
        EXPECT_EQ(test::read_file(checked / "files/world/a.dat"), "a");
        EXPECT_EQ(test::read_file(checked / "files/world/sub/b.dat"), "b");
      }
      EXPECT_TRUE(fs::exists(checked / "import.json"));
    } else {
      EXPECT_EQ(result, StagingResult(kStagingFolderChanged));
      EXPECT_EQ(test::tree_snapshot(stage),
                (std::map<std::string, std::string>{{"files", "link " + (here / "pick").string()}}));
    }
  }
}

// A staging folder that was not there when it was checked is made by the staging itself:
// a folder found at its name, or at the name of a folder to be made above it, once the
// pick is listed came from elsewhere (here the pick itself, moved there by the test's own
// hook before the first file) and is never written into. The staging is refused, told as a
// staging folder changed meanwhile, and leaves nothing; the pick keeps its files, wherever it now lies.
TEST_F(StageWorld, AMissingStagingFolderFoundThereOnceThePickIsListedIsNotWrittenInto) {
  struct Case {
    std::string name;
    std::string stage;    // below the case's folder; "parent" is there, what is below it is not
    std::string pick_to;  // where the hook moves the pick, below the case's folder
  };
  const std::vector<Case> cases = {
      {"the staging folder", "parent/staged", "parent/staged"},
      {"a folder above it", "parent/new/staged", "parent/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir / "case";
    fs::remove_all(here);
    fs::create_directories(here / "pick/world");
    fs::create_directories(here / "parent");
    test::write_file(here / "pick/world/a.dat", "a");
    stage = here / c.stage;
    const auto pick_before = test::tree_snapshot(here / "pick");
    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}})};
    };
    bool hooked = false;
    const auto emit = [&](const wi::ImportEvent&) {
      if (std::exchange(hooked, true)) return;
      fs::rename(here / "pick", here / c.pick_to);
    };
    const StagingResult result = stage_world(game, (here / "pick").string(), stage, {}, emit, kScripted);
    EXPECT_TRUE(hooked);
    EXPECT_EQ(result, StagingResult(kStagingFolderChanged));
    EXPECT_EQ(test::tree_snapshot(here / c.pick_to), pick_before);
  }
}

// A folder of the stage replaced by the pick once it was checked (an empty folder is renamed
// over) is no longer anywhere: the staging folder that was there, empty, before it is
// opened, or the `files/` it made and holds open. What is made in it is refused by the
// filesystem (ENOENT; an unnamed file on ext4, EPERM), and either is told as the staging
// folder changed meanwhile, never as a disk that is full. The pick keeps what it held.
TEST_F(StageWorld, AFolderOfTheStageReplacedOnceCheckedIsToldAsChangedNotAsAFullDisk) {
  struct Case {
    std::string name;
    std::string onto;  // below the staging folder; empty: the staging folder itself
    std::string to;    // the file made once the pick is there; empty: none, the stage is opened
  };
  const std::vector<Case> cases = {
      {"the staging folder, before it is opened", "", ""},
      {"files/, then a file made in it", "files", "a.dat"},
      {"files/, then a folder made in it", "files", "world/a.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stage);
    fs::remove_all(dir / "pick");
    fs::create_directories(stage);
    fs::create_directories(dir / "pick/world");
    test::write_file(dir / "pick/world/a.dat", "the player's");
    const auto pick_before = test::tree_snapshot(dir / "pick");
    const StagingFolder folder = open_staging_folder(stage);
    StageWrites writes(folder);
    const fs::path onto = c.onto.empty() ? stage : stage / c.onto;
    int error = 0;
    if (c.to.empty()) {
      fs::rename(dir / "pick", onto);
      const auto opened = writes.open();
      ASSERT_FALSE(opened.has_value());
      error = opened.error();
    } else {
      ASSERT_TRUE(writes.open().has_value());
      fs::rename(dir / "pick", onto);
      const auto file = writes.create_file(c.to);
      ASSERT_FALSE(file.has_value());
      error = file.error();
    }
    EXPECT_EQ(error, kStageChanged) << std::strerror(error);
    (void)writes.roll_back();
    EXPECT_EQ(test::tree_snapshot(onto), pick_before);
  }
}

// A folder the staging is about to make is made by the staging itself: a folder found at
// its name (here the pick's own players/, moved there by the test's hook on the progress
// event after the first file) is someone else's and is never written into. The staging is
// refused, told as a staging folder changed meanwhile, and that folder keeps what it held.
TEST_F(StageWorld, AFolderPutWhereTheStagingIsAboutToMakeOneIsNotWrittenInto) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick / "world/sub");
  fs::create_directories(pick / "players");
  test::write_file(pick / "world/a.dat", "a");
  test::write_file(pick / "world/sub/b.dat", "b");
  test::write_file(pick / "players/p.json", "the player's");
  const auto players_before = test::tree_snapshot(pick / "players");
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}, {"world/sub/b.dat", "world/sub/b.dat"}})};
  };
  bool hooked = false;
  const auto emit = [&](const wi::ImportEvent& event) {
    if (hooked || std::get<wi::import_event::Progress>(event).received == 0) return;
    hooked = true;
    fs::rename(pick / "players", stage / "files/world/sub");
  };
  const StagingResult result = stage_world(game, pick.string(), stage, {}, emit, kScripted);
  EXPECT_TRUE(hooked);
  EXPECT_EQ(result, StagingResult(kStagingFolderChanged));
  EXPECT_EQ(test::tree_snapshot(stage / "files/world/sub"), players_before);
}

// A roll-back takes away only what the staging made, where it still stands: a folder of the
// player's moved into the staging folder during a copy that then fails, in place of one the
// staging made (and holding a file of the name of the staging's own), keeps all of its
// files. The staging's own file goes from its folder, moved aside.
TEST_F(StageWorld, AFolderMovedIntoTheStagingFolderDuringACopyThatFailsKeepsItsFiles) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick / "world");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "mine");
  test::write_file(pick / "world/a.dat", "the world's a");
  test::write_file(dir / "elsewhere/b.dat", "b");
  fs::create_symlink(dir / "elsewhere/b.dat", pick / "world/b.dat");
  test::write_file(dir / "mine/a.dat", "the player's own a");
  test::write_file(dir / "mine/notes.txt", "the player's notes");
  const auto mine_before = test::tree_snapshot(dir / "mine");
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}, {"world/b.dat", "world/b.dat"}})};
  };
  bool hooked = false;
  const auto emit = [&](const wi::ImportEvent& event) {
    if (hooked || std::get<wi::import_event::Progress>(event).received == 0) return;
    hooked = true;
    fs::rename(stage / "files/world", stage / "files/moved");
    fs::rename(dir / "mine", stage / "files/world");
    // The next copy's link now leads to another file: that copy fails.
    test::write_file(dir / "elsewhere/another.dat", "another file");
    fs::rename(dir / "elsewhere/another.dat", dir / "elsewhere/b.dat");
  };
  const StagingResult result = stage_world(game, pick.string(), stage, {}, emit, kScripted);
  EXPECT_TRUE(hooked);
  EXPECT_EQ(result, StagingResult(kPickUnreadable));
  EXPECT_EQ(test::tree_snapshot(stage / "files/world"), mine_before);
  EXPECT_EQ(test::tree_snapshot(stage / "files/moved"), (std::map<std::string, std::string>{}));
}

// A staging stopped where it could not take back what it made (killed, say) leaves its
// journal, and the next staging takes away what the journal proves the stopped one made,
// and nothing else: a file of the player's put in its folders, or at the name of a file it
// made, stays, with the journal, for the player to see. While the stopped staging's writer
// still holds its journal, it is under way and nothing is taken.
TEST_F(StageWorld, AStoppedStagingIsTakenBackByTheNextAsFarAsItsJournalProves) {
  struct Case {
    std::string name;
    bool stage_there;
    std::function<void()> meanwhile;  // after the staging stopped
    StoppedStaging found;
    std::vector<std::string> kept;  // below the staging folder, the player's
  };
  const std::vector<Case> cases = {
      {"a staging folder it made", false, {}, StoppedStaging::taken_back, {}},
      {"a staging folder that was there", true, {}, StoppedStaging::taken_back, {}},
      {"a file of the player's put in a folder it made",
       true,
       [&] { test::write_file(stage / "files/world/mine.txt", "the player's"); },
       StoppedStaging::left,
       {"files/world/mine.txt"}},
      {"a file of the player's at the name of one it made",
       false,
       [&] {
         test::write_file(dir / "mine.dat", "the player's");
         fs::rename(dir / "mine.dat", stage / "files/world/sub/b.dat");
       },
       StoppedStaging::left,
       {"files/world/sub/b.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stage);
    if (c.stage_there) fs::create_directories(stage);
    {
      const StagingFolder folder = open_staging_folder(stage);
      StageWrites writes(folder);
      ASSERT_TRUE(writes.open().has_value());
      for (const std::string to : {"world/a.dat", "world/sub/b.dat"}) {
        auto file = writes.create_file(to);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(write_all(file->get(), "the world's"));
      }
      EXPECT_EQ(take_back_stopped_staging(open_staging_folder(stage)), StoppedStaging::under_way);
      EXPECT_TRUE(fs::exists(stage / "files/world/a.dat"));
      // Ends here as a killed process does: its descriptors closed, nothing taken back.
    }
    if (c.meanwhile) c.meanwhile();
    EXPECT_EQ(take_back_stopped_staging(open_staging_folder(stage)), c.found);
    if (c.kept.empty()) {
      EXPECT_TRUE(fs::is_empty(stage)) << fmt::format("{}", fmt::join(test::tree_snapshot(stage), ", "));
    } else {
      EXPECT_TRUE(fs::exists(stage / std::string(kStageJournalName)));
      EXPECT_FALSE(fs::exists(stage / "files/world/a.dat"));
    }
    for (const std::string& path : c.kept) EXPECT_EQ(test::read_file(stage / path), "the player's") << path;
  }
}

// What a roll-back takes away is what the staging made, not whatever has its inode number
// now: a file of the player's given the number of a file the staging made and removed (the
// filesystem reuses one at once), put at that file's name during a copy that then fails,
// stays.
TEST_F(StageWorld, AFileGivenTheInodeNumberOfOneTheStagingMadeIsNotTakenForIt) {
  const fs::path pick = dir / "pick";
  fs::create_directories(pick / "world");
  test::write_file(pick / "world/a.dat", "the world's a");
  test::write_file(dir / "elsewhere.dat", "b");
  fs::create_symlink(dir / "elsewhere.dat", pick / "world/b.dat");
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}, {"world/b.dat", "world/b.dat"}})};
  };
  bool hooked = false;
  bool reused = false;
  const auto emit = [&](const wi::ImportEvent& event) {
    if (hooked || std::get<wi::import_event::Progress>(event).received == 0) return;
    hooked = true;
    const fs::path made = stage / "files/world/a.dat";
    struct stat before {};
    ASSERT_EQ(::stat(made.c_str(), &before), 0);
    fs::remove(made);
    test::write_file(dir / "mine.dat", "the player's");
    struct stat mine {};
    ASSERT_EQ(::stat((dir / "mine.dat").c_str(), &mine), 0);
    reused = mine.st_ino == before.st_ino;
    fs::rename(dir / "mine.dat", made);
    // The next copy's link now leads to another file: that copy fails.
    test::write_file(dir / "other.dat", "another file");
    fs::rename(dir / "other.dat", dir / "elsewhere.dat");
  };
  const StagingResult result = stage_world(game, pick.string(), stage, {}, emit, kScripted);
  EXPECT_TRUE(hooked);
  EXPECT_EQ(result, StagingResult(kPickUnreadable));
  EXPECT_EQ(test::read_file(stage / "files/world/a.dat"), "the player's") << (reused ? "inode reused" : "");
  if (!reused) std::cout << "The filesystem of the test's folder gave the player's file another inode number.\n";
}

// Staging holds open only the way down to the file it writes: a world of more folders than
// this process may hold descriptors is staged, and taken back whole when its last file
// cannot be read.
TEST_F(StageWorld, AWorldOfMoreFoldersThanItMayHoldOpenIsStagedOrTakenBackWhole) {
  constexpr int kFolders = 400;
  const fs::path pick = dir / "pick";
  std::vector<wi::FileCopy> copies;
  for (int i = 0; i < kFolders; ++i) {
    const std::string path = fmt::format("world/{}/chunk.dat", i);
    fs::create_directories((pick / path).parent_path());
    test::write_file(pick / path, "chunk");
    copies.push_back({path, path});
  }
  test::write_file(dir / "last.dat", "last");
  fs::create_symlink(dir / "last.dat", pick / "last.dat");
  copies.push_back({"last.dat", "world/last.dat"});
  bool retarget = false;  // the last copy's link turned to another file once listed: that copy fails
  g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    if (retarget) {
      test::write_file(dir / "other.dat", "another file");
      fs::rename(dir / "other.dat", dir / "last.dat");
    }
    return io::Stage{plan_copying(copies)};
  };
  // Room for what the process holds now and a few more, far fewer than the folders.
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(open_now + 64);
  ASSERT_LT(lowered.rlim_cur, static_cast<rlim_t>(kFolders));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const StagingResult staged = stage_pick(pick);
  fs::rename(stage, dir / "staged");
  retarget = true;
  const StagingResult failed = stage_pick(pick);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(staged));
  EXPECT_EQ(test::read_file(dir / "staged/files/world/399/chunk.dat"), "chunk");
  EXPECT_EQ(failed, StagingResult(kPickUnreadable));
  EXPECT_FALSE(fs::exists(stage));
}

}  // namespace
}  // namespace vantrel::supervisor::world_import
