// World staging with a scripted importer: what a pick lists, how the importer's requests
// are served, which plans are refused, and what the copy leaves in the staging folder.
#include "supervisor/world_import/stage_world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/staged_record.hpp"
#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor::world_import {
namespace {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;
using wi::ImportOutcome;
namespace io = wi::import_outcome;

// The scripted importer's behaviour for the running test, and what it was shown.
std::function<ImportOutcome(const wi::WorldPick&, const wi::ImportOptions&)> g_script;
std::vector<wi::WorldPick> g_seen;

ImportOutcome scripted_importer(const wi::WorldPick& pick, const wi::ImportOptions& options) {
  g_seen.push_back(pick);
  return g_script(pick, options);
}

constexpr wi::WorldImporter kScripted[] = {{"scripted", scripted_importer}};

const wi::ImportRefusal kUnsafeWorldFile{wi::ImportRefusalCode::unsafe_path,
                                         "This world has a file Vantrel cannot place safely inside the server's "
                                         "folder."};
const wi::ImportRefusal kPickUnreadable{wi::ImportRefusalCode::read_failed,
                                        "Vantrel couldn't read what you picked. Check it's still there and try "
                                        "again."};

// A plan that copies `from` to `to` and is otherwise sound.
wi::StagePlan plan_copying(std::vector<wi::FileCopy> copies) {
  wi::StagePlan plan;
  plan.copies = std::move(copies);
  plan.present = {"world"};
  return plan;
}

class StageWorld : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path stage = dir / "stage";
  std::vector<wi::ImportEvent> events;
  core::descriptor::GameDescriptor game;

  StageWorld() {
    game.id = "scripted";
    game.name = "Scripted Game";
    g_seen.clear();
    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Refuse{{wi::ImportRefusalCode::no_world, "stop"}};
    };
  }

  StagingResult stage_pick(const fs::path& source, wi::ImportOptions options = {}) {
    return stage_world(
        game, source.string(), stage, options, [this](const wi::ImportEvent& event) { events.push_back(event); },
        kScripted);
  }

  // What the importer was shown on its first call.
  std::vector<std::string> listed_paths() const {
    std::vector<std::string> paths;
    if (!g_seen.empty()) {
      for (const auto& entry : g_seen.front().entries) paths.push_back(entry.path);
    }
    return paths;
  }
};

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

TEST_F(StageWorld, AFolderIsListedSixteenLevelsDeepInByteOrderWithLinksAsWhatTheyLeadTo) {
  const fs::path pick = dir / "My World";
  fs::path deep = pick;
  for (int level = 1; level <= 17; ++level) {
    deep /= "d";
    fs::create_directories(deep);
    test::write_file(deep / "f", std::string(static_cast<std::size_t>(level), 'x'));
  }
  test::write_file(pick / "b.dat", "bb");
  test::write_file(pick / "B.dat", "B");
  test::write_file(pick / "a.dat", "a");
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside" / "secret", "s");
  fs::create_symlink(dir / "outside", pick / "linked-folder");
  fs::create_symlink(dir / "outside" / "secret", pick / "linked-file");
  test::write_file(pick / std::string("bad\xff"), "not UTF-8");

  (void)stage_pick(pick);
  ASSERT_EQ(g_seen.size(), 1u);
  // Names in byte order, each folder listed where it stands: "B.dat" < "a.dat" < "b.dat" < "d".
  std::vector<std::string> expected = {"B.dat", "a.dat", "b.dat"};
  std::vector<std::string> in_d;
  std::string prefix;
  for (int level = 1; level <= 16; ++level) {
    prefix += "d/";
    in_d.push_back(prefix + "f");
  }
  expected.insert(expected.end(), in_d.rbegin(), in_d.rend());  // "d/d/.../f" before "d/f"
  expected.insert(expected.end(), {"linked-file", "linked-folder/secret"});
  EXPECT_EQ(listed_paths(), expected);
  EXPECT_EQ(g_seen.front().entries[2], (wi::PickEntry{"b.dat", 2}));
  EXPECT_EQ(g_seen.front().name, "My World");

  // A picked link to a folder is listed as that folder.
  g_seen.clear();
  fs::create_symlink(dir / "outside", dir / "picked-link");
  (void)stage_pick(dir / "picked-link");
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"secret"}));
  EXPECT_EQ(g_seen.front().name, "picked-link");
}

// One picked file comes with the backup copy its game keeps beside it, as a pick of their
// folder would list both; a link in the backup's place is not followed.
TEST_F(StageWorld, APickedFileBringsItsBackupCopyAlong) {
  test::write_file(dir / "Castle.wld", "the world");
  test::write_file(dir / "Castle.wld.bak", "an older world");
  test::write_file(dir / "secret", "not the player's to import");
  g_script = [](const wi::WorldPick& pick, const wi::ImportOptions&) -> ImportOutcome {
    if (pick.contents.empty()) return io::NeedFiles{{{"Castle.wld", 100}, {"Castle.wld.bak", 100}}};
    return io::Stage{plan_copying({{"Castle.wld", "w/world.wld"}, {"Castle.wld.bak", "w/world.wld.bak"}})};
  };
  ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(stage_pick(dir / "Castle.wld")));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].entries, (std::vector<wi::PickEntry>{{"Castle.wld", 9}, {"Castle.wld.bak", 14}}));
  EXPECT_EQ(g_seen[0].name, std::nullopt);
  EXPECT_EQ(g_seen[1].contents,
            (std::map<std::string, std::string>{{"Castle.wld", "the world"}, {"Castle.wld.bak", "an older world"}}));
  EXPECT_EQ(test::read_file(stage / "files/w/world.wld"), "the world");
  EXPECT_EQ(test::read_file(stage / "files/w/world.wld.bak"), "an older world");

  // Without a backup, and with a link in its place, the file is picked alone.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "no backup");
    fs::remove(dir / "Castle.wld.bak");
    if (link) fs::create_symlink(dir / "secret", dir / "Castle.wld.bak");
    g_seen.clear();
    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Refuse{{wi::ImportRefusalCode::no_world, "stop"}};
    };
    (void)stage_pick(dir / "Castle.wld");
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{"Castle.wld"}));
  }
}

// A world part of which the player keeps elsewhere (a folder of it on another disk, the
// world file itself linked in) is listed, counted and copied whole; what a link leads to
// that is no file or folder is left out unopened, as it would be in its place.
TEST_F(StageWorld, LinksInAPickedFolderAreListedAndCopiedAsWhatTheyLeadTo) {
  const fs::path pick = dir / "universe";
  const fs::path other_disk = dir / "other-disk";
  fs::create_directories(pick / "worlds/orbis");
  test::write_file(pick / "worlds/orbis/config.json", "{}");
  fs::create_directories(other_disk / "chunks/region");
  test::write_file(other_disk / "chunks/region/0.0.bin", std::string(2000, 'c'));
  test::write_file(other_disk / "chunks/index", "ix");
  test::write_file(other_disk / "Castle.wld", "the castle");
  fs::create_symlink(other_disk / "chunks", pick / "worlds/orbis/chunks");
  fs::create_symlink("../other-disk/Castle.wld", pick / "Castle.wld");  // relative, as ln -s makes it
  fs::create_symlink(pick / "Castle.wld", pick / "Castle-again.wld");   // a link to a link
  test::PlantedFifo fifo(dir / "pipe");
  fs::create_symlink(fifo.path(), pick / "a-pipe");
  fs::create_symlink("/dev/zero", pick / "a-device");

  g_script = [](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
    if (seen.contents.empty()) return io::NeedFiles{{{"Castle.wld", 3}, {"worlds/orbis/chunks/index", 100}}};
    return io::Stage{plan_copying({{"Castle.wld", "world/Castle.wld"},
                                   {"Castle-again.wld", "world/again.wld"},
                                   {"worlds/orbis/chunks/region/0.0.bin", "world/chunks/region/0.0.bin"}})};
  };
  StagingResult result;
  ASSERT_TRUE(fifo.ends_by_itself([&] { result = stage_pick(pick); }));
  ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(result));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].entries, (std::vector<wi::PickEntry>{{"Castle-again.wld", 10},
                                                           {"Castle.wld", 10},
                                                           {"worlds/orbis/chunks/index", 2},
                                                           {"worlds/orbis/chunks/region/0.0.bin", 2000},
                                                           {"worlds/orbis/config.json", 2}}));
  EXPECT_EQ(g_seen[1].contents,
            (std::map<std::string, std::string>{{"Castle.wld", "the"}, {"worlds/orbis/chunks/index", "ix"}}));
  EXPECT_EQ(events.front(), wi::ImportEvent(wi::import_event::Progress{"copy", 0, 2020}));
  EXPECT_EQ(test::read_file(stage / "files/world/Castle.wld"), "the castle");
  EXPECT_EQ(test::read_file(stage / "files/world/again.wld"), "the castle");
  EXPECT_EQ(test::read_file(stage / "files/world/chunks/region/0.0.bin"), std::string(2000, 'c'));
  // Nothing was written through a link: the files below the staging folder are its own.
  for (const auto& [path, kind] : test::tree_snapshot(stage)) EXPECT_FALSE(kind.starts_with("link")) << path;
  EXPECT_EQ(test::read_file(other_disk / "Castle.wld"), "the castle");
}

// A link that leads to nothing that can be read, or back into a folder that holds it
// (which would list the world forever), stops the staging with a sentence that names it,
// before the importer sees a world without that part.
TEST_F(StageWorld, ALinkLeadingNowhereReadableOrBackIntoItselfIsRefusedByName) {
  const auto unreadable = [](std::string link, std::string why) {
    return wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                             "The link \"" + link + "\" in what you picked leads to something Vantrel can't read (" +
                                 why + "). Check that what it leads to is there (on a disk that is connected, say) " +
                                 "and try again."};
  };
  const auto loop = [](std::string link) {
    return wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                             "The link \"" + link + "\" in what you picked leads back into a folder that holds it, " +
                                 "so Vantrel can't copy the world through it. Pick the folder it leads to instead, " +
                                 "or remove the link."};
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    wi::ImportRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"a disk that is not there",
       [&](const fs::path& pick) { fs::create_symlink(dir / "unmounted/chunks", pick / "world/chunks"); },
       unreadable("world/chunks", "No such file or directory")},
      {"a link to itself", [](const fs::path& pick) { fs::create_symlink("self", pick / "world/self"); },
       unreadable("world/self", "Too many levels of symbolic links")},
      {"the picked folder", [](const fs::path& pick) { fs::create_symlink(pick, pick / "world/up"); },
       loop("world/up")},
      {"its own folder", [](const fs::path& pick) { fs::create_symlink(".", pick / "world/here"); },
       loop("world/here")},
      {"a folder above, reached through another link",
       [&](const fs::path& pick) {
         fs::create_directories(dir / "elsewhere");
         fs::create_symlink(pick / "world", dir / "elsewhere/back");
         fs::create_symlink(dir / "elsewhere", pick / "world/away");
       },
       loop("world/away/back")},
  };
  for (const Case& c : cases) {
    const fs::path pick = dir / "pick";
    fs::remove_all(pick);
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(pick / "world");
    test::write_file(pick / "world/a.dat", "a");
    c.plant(pick);
    g_seen.clear();
    EXPECT_EQ(stage_pick(pick), StagingResult(c.refusal)) << c.name;
    EXPECT_TRUE(g_seen.empty()) << c.name;
    EXPECT_FALSE(fs::exists(stage)) << c.name;
  }
}

// Links can lead to a tree without end (each folder linking twice to the next one down,
// say): the folders listed below links are counted and a pick past the limit is refused,
// as one with too many files is.
TEST_F(StageWorld, TheFoldersBelowLinksAreCounted) {
  const fs::path pick = dir / "pick";
  for (const std::string level : {"a", "b", "c"}) fs::create_directories(pick / level);
  test::write_file(pick / "c/f", "f");
  for (const std::string name : {"l1", "l2", "l3"}) {
    fs::create_symlink(pick / "b", pick / "a" / name);
    fs::create_symlink(pick / "c", pick / "b" / name);
  }
  // Below a's three links three b's and nine c's, below b's three links three c's.
  for (const std::size_t budget : {std::size_t{15}, std::size_t{14}}) {
    SCOPED_TRACE(budget);
    supervisor::unique_fd folder(::open(pick.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FolderWalk walk;
    walk.folders_below_links_left = budget;
    const auto refused = world_import_walk(folder.get(), "", 0, false, walk);
    if (budget == 15) {
      EXPECT_EQ(refused, std::nullopt);
      EXPECT_EQ(walk.entries.size(), 9u + 3u + 1u);  // a/l*/l*/f, b/l*/f and c/f
      EXPECT_EQ(walk.linked.size(), 12u);
    } else {
      EXPECT_EQ(refused, too_many_files_error());
    }
  }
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
