// World staging with a scripted importer: what a pick lists, how the importer's requests
// are served, which plans are refused, and what the copy leaves in the staging folder.
#include "supervisor/world_import/stage_world.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/staged_record.hpp"
#include "support/planted_fifo.hpp"
#include "support/planted_socket.hpp"
#include "support/scoped_env.hpp"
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

  // Without a backup the file is picked alone.
  fs::remove(dir / "Castle.wld.bak");
  g_seen.clear();
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Refuse{{wi::ImportRefusalCode::no_world, "stop"}};
  };
  (void)stage_pick(dir / "Castle.wld");
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"Castle.wld"}));
}

// The backup beside a picked file is taken as a pick of their folder takes it, whatever
// is in its place: a link brings what it leads to, a link to what is no file is named,
// a link that leads nowhere stops the import.
TEST_F(StageWorld, APickedFileAndAPickOfItsFolderTakeItsBackupAlike) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // the backup at this path
    std::vector<std::string> listed;             // what the file pick lists
  };
  const std::vector<Case> cases = {
      {"a file",
       [](const fs::path& backup) { test::write_file(backup, "an older world"); },
       {"Castle.wld", "Castle.wld.bak"}},
      {"a link to a file",
       [&](const fs::path& backup) {
         test::write_file(dir / "elsewhere.bak", "an older world");
         fs::create_symlink(dir / "elsewhere.bak", backup);
       },
       {"Castle.wld", "Castle.wld.bak"}},
      {"a link to a pipe",
       [&](const fs::path& backup) {
         ::mkfifo((dir / "pipe").c_str(), 0600);
         fs::create_symlink(dir / "pipe", backup);
       },
       {"Castle.wld"}},
      {"a link that leads nowhere", [&](const fs::path& backup) { fs::create_symlink(dir / "unplugged", backup); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path worlds = dir / "Worlds";
    fs::remove_all(worlds);
    fs::remove(dir / "pipe");
    fs::create_directories(worlds);
    test::write_file(worlds / "Castle.wld", "the world");
    c.plant(worlds / "Castle.wld.bak");
    g_script = [](const wi::WorldPick& seen, const wi::ImportOptions&) -> ImportOutcome {
      wi::StagePlan plan = plan_copying({});
      for (const auto& entry : seen.entries) plan.copies.push_back({entry.path, "w/" + entry.path});
      return io::Stage{plan};
    };
    const auto staged_from = [&](const fs::path& source, const fs::path& into) {
      stage = into;
      g_seen.clear();
      StagingResult result;
      EXPECT_TRUE(test::ends_without_waiting_on(dir / "pipe", [&] { result = stage_pick(source); }));
      return std::pair(result, test::tree_snapshot(into / "files"));
    };
    const auto file_pick = staged_from(worlds / "Castle.wld", dir / "from-file");
    EXPECT_EQ(listed_paths(), c.listed);
    const auto folder_pick = staged_from(worlds, dir / "from-folder");
    EXPECT_EQ(file_pick, folder_pick);
    if (c.listed.size() == 2) {
      EXPECT_EQ(test::read_file(dir / "from-file/files/w/Castle.wld.bak"), "an older world");
    }
    fs::remove_all(dir / "from-file");
    fs::remove_all(dir / "from-folder");
  }
}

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

// A world part of which the player keeps elsewhere (a folder of it on another disk, the
// world file itself linked in) is listed, counted and copied whole; what a link leads to
// that is no file or folder is left out unopened, and named.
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
  EXPECT_EQ(std::get<wi::StagePlan>(result).warnings,
            std::vector<std::string>{"Vantrel left out 2 entries that are neither files nor folders (the first is "
                                     "\"a-device\", a link to a device): only files and folders are copied."});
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
    const auto refused = world_import_walk(folder.get(), "", 0, "", walk);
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
      EXPECT_EQ(result, StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                                                        "Vantrel couldn't save a copy of the world on this computer. "
                                                        "Check there's free space and try again."}));
      EXPECT_EQ(test::tree_snapshot(stage),
                (std::map<std::string, std::string>{{"files", "link " + (here / "pick").string()}}));
    }
  }
}

// A staging folder that was not there when it was checked is made by the staging itself:
// a folder found at its name, or at the name of a folder to be made above it, once the
// pick is listed came from elsewhere (here the pick itself, moved there by the test's own
// hook before the first file) and is never written into. The staging is refused and
// leaves nothing; the pick keeps its files, wherever it now lies.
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
    EXPECT_EQ(result, StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::read_failed,
                                                      "Vantrel couldn't save a copy of the world on this computer. "
                                                      "Check there's free space and try again."}));
    EXPECT_EQ(test::tree_snapshot(here / c.pick_to), pick_before);
  }
}

// The look through a folder pick ends, whatever the pick holds: every name read counts,
// however often links lead back to its folder. 20,000 pipes behind links that fan out ten
// and ten again would be read 100 times over; the listing stops at its bound of names and
// says so. Behind three links the pipes are told once each, as many as there are.
TEST_F(StageWorld, TheLookThroughAPickEndsAndCountsWhatItLeavesOutOnce) {
  constexpr int kPipes = 20000;
  const fs::path pipes = dir / "pipes";
  fs::create_directories(pipes);
  for (int i = 0; i < kPipes; ++i) {
    ASSERT_EQ(::mkfifo((pipes / fmt::format("p{:05}", i)).c_str(), 0600), 0);
  }
  fs::create_directories(dir / "fan");
  fs::create_directories(dir / "fanned/world");
  fs::create_directories(dir / "three/world");
  for (int i = 0; i < 10; ++i) {
    fs::create_symlink(pipes, dir / "fan" / fmt::format("l{}", i));
    fs::create_symlink(dir / "fan", dir / "fanned" / fmt::format("l{}", i));
  }
  for (int i = 0; i < 3; ++i) fs::create_symlink(pipes, dir / "three" / fmt::format("l{}", i));
  test::write_file(dir / "fanned/world/a.dat", "a");
  test::write_file(dir / "three/world/a.dat", "a");
  g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
    return io::Stage{plan_copying({{"world/a.dat", "world/a.dat"}})};
  };

  EXPECT_EQ(stage_pick(dir / "fanned"), StagingResult(too_many_names_error()));
  EXPECT_EQ(too_many_names_error().message,
            "Vantrel read 250,000 names in what you picked, links followed, without coming to its end: that is more "
            "than one world holds. Pick the world's folder, or a zip of it.");
  EXPECT_TRUE(g_seen.empty());
  EXPECT_FALSE(fs::exists(stage));

  const StagingResult staged = stage_pick(dir / "three");
  ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(staged));
  EXPECT_EQ(std::get<wi::StagePlan>(staged).warnings,
            std::vector<std::string>{"Vantrel left out 20000 entries that are neither files nor folders (the first is "
                                     "\"l0/p00000\", a named pipe): only files and folders are copied."});
}

// Whatever a folder pick leaves out is named, a kind at a time: in the warnings when a
// world is staged without it, after the refusal when no world was found (it may have
// been the world). Pipes, sockets and devices, or links to them, are never opened.
TEST_F(StageWorld, WhatAFolderPickLeavesOutIsNamed) {
  const std::string only_files = ": only files and folders are copied.";
  std::string deep = "world";
  for (int level = 2; level <= 17; ++level) deep += "/d";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // into the pick, beside world/a.dat
    std::vector<std::string> notes;
    std::string pipe = "pipe";  // below the test's folder: a pipe staging must not wait on
  };
  const std::vector<Case> cases = {
      {"a link to a pipe",
       [&](const fs::path& pick) {
         ::mkfifo((dir / "pipe").c_str(), 0600);
         fs::create_symlink(dir / "pipe", pick / "world/chunk.bin");
       },
       {"Vantrel left out \"world/chunk.bin\", which is a link to a named pipe" + only_files}},
      {"a pipe",
       [](const fs::path& pick) { ::mkfifo((pick / "world/chunk.bin").c_str(), 0600); },
       {"Vantrel left out \"world/chunk.bin\", which is a named pipe" + only_files},
       "pick/world/chunk.bin"},
      {"a link to a socket",
       [&](const fs::path& pick) {
         test::PlantedSocket socket(dir / "sock");
         fs::create_symlink(dir / "sock", pick / "world/chunk.bin");
       },
       {"Vantrel left out \"world/chunk.bin\", which is a link to a socket" + only_files}},
      {"a socket",
       [](const fs::path& pick) { test::PlantedSocket socket(pick / "world/server.sock"); },
       {"Vantrel left out \"world/server.sock\", which is a socket" + only_files}},
      {"a link to a device",
       [](const fs::path& pick) { fs::create_symlink("/dev/null", pick / "world/chunk.bin"); },
       {"Vantrel left out \"world/chunk.bin\", which is a link to a device" + only_files}},
      {"three of a kind",
       [&](const fs::path& pick) {
         ::mkfifo((dir / "pipe").c_str(), 0600);
         fs::create_symlink(dir / "pipe", pick / "world/b.bin");
         ::mkfifo((pick / "world/c.bin").c_str(), 0600);
         fs::create_symlink("/dev/zero", pick / "world/d.bin");
       },
       {"Vantrel left out 3 entries that are neither files nor folders (the first is \"world/b.bin\", a link to a "
        "named pipe)" +
        only_files}},
      {"a folder 17 levels down",
       [&](const fs::path& pick) {
         fs::create_directories(pick / deep);
         test::write_file(pick / deep / "f", "f");
       },
       {"Vantrel left out the folder \"" + deep +
        "\": it lies more than 16 folders below what you picked. Pick a folder nearer to the world."}},
      {"two folders 17 levels down, one of them through a link",
       [&](const fs::path& pick) {
         fs::create_directories(pick / deep);
         fs::create_directories(dir / "elsewhere");
         fs::create_symlink(dir / "elsewhere", pick / (deep + "-linked"));
       },
       {"Vantrel left out 2 folders that lie more than 16 folders below what you picked (the first is \"" + deep +
        "\"). Pick a folder nearer to the world."}},
      {"a name that is not UTF-8",
       [](const fs::path& pick) { test::write_file(pick / "world/bad\xff.bin", "x"); },
       {"Vantrel left out \"world/bad\xef\xbf\xbd.bin\": its name is not valid UTF-8."}},
      {"one of each, in a fixed order",
       [&](const fs::path& pick) {
         test::write_file(pick / "world/bad\xff.bin", "x");
         fs::create_directories(pick / deep);
         ::mkfifo((pick / "world/chunk.bin").c_str(), 0600);
       },
       {"Vantrel left out \"world/chunk.bin\", which is a named pipe" + only_files,
        "Vantrel left out the folder \"" + deep +
            "\": it lies more than 16 folders below what you picked. Pick a folder nearer to the world.",
        "Vantrel left out \"world/bad\xef\xbf\xbd.bin\": its name is not valid UTF-8."},
       "pick/world/chunk.bin"},
      {"nothing", [](const fs::path&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pick = dir / "pick";
    fs::remove_all(pick);
    fs::remove_all(stage);
    fs::remove(dir / "pipe");
    fs::remove(dir / "sock");
    fs::remove_all(dir / "elsewhere");
    fs::create_directories(pick / "world");
    test::write_file(pick / "world/a.dat", "a");
    c.plant(pick);

    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      wi::StagePlan plan = plan_copying({{"world/a.dat", "world/a.dat"}});
      plan.warnings = {"the importer's note"};
      return io::Stage{plan};
    };
    StagingResult staged;
    ASSERT_TRUE(test::ends_without_waiting_on(dir / c.pipe, [&] { staged = stage_pick(pick); }));
    ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(staged));
    std::vector<std::string> warnings = {"the importer's note"};
    warnings.insert(warnings.end(), c.notes.begin(), c.notes.end());
    EXPECT_EQ(std::get<wi::StagePlan>(staged).warnings, warnings);
    EXPECT_EQ(listed_paths(), std::vector<std::string>{"world/a.dat"});

    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Refuse{{wi::ImportRefusalCode::no_world, "There is no world here."}};
    };
    std::string refusal = "There is no world here.";
    for (const std::string& note : c.notes) refusal += " " + note;
    EXPECT_EQ(stage_pick(pick), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::no_world, refusal}));
    // Other refusals are about the world that was found.
    g_script = [](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Refuse{{wi::ImportRefusalCode::too_new, "Too new."}};
    };
    EXPECT_EQ(stage_pick(pick), StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::too_new, "Too new."}));
  }
}

// A hole in a picked file (the unwritten gigabyte of a sparse file) is staged as a hole,
// however the file is reached: it takes no room on this computer's disk either.
TEST_F(StageWorld, HolesInAPickedFileStayHoles) {
  constexpr off_t kGibibyte = 1024 * 1024 * 1024;
  struct Case {
    std::string name;
    std::string from;  // the entry staged
    bool data_at_end;
    bool stage_in_memory = false;  // on /dev/shm: another filesystem, which the kernel cannot copy to
  };
  const std::vector<Case> cases = {
      {"a file in the picked folder", "region.bin", false},
      {"a link to a file", "linked-region.bin", true},
      {"a file in a linked folder", "linked-folder/region.bin", false},
      {"a link to a file, staged on another filesystem", "linked-region.bin", true, true},
  };
  // The data runs of a file: where each starts, how long it is, and its first bytes (a run
  // a gibibyte long is not read whole).
  const auto data_runs = [](const fs::path& path) {
    std::vector<std::tuple<off_t, off_t, std::string>> runs;
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (off_t at = 0;;) {
      const off_t data = ::lseek(fd.get(), at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
      std::string bytes(static_cast<std::size_t>(std::min<off_t>(hole - data, 64)), '\0');
      EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), data), static_cast<ssize_t>(bytes.size()));
      runs.emplace_back(data, hole - data, std::move(bytes));
      at = hole;
    }
    return runs;
  };
  const fs::path stage_on_disk = stage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::TempDir> in_memory;
    if (c.stage_in_memory && fs::is_directory("/dev/shm")) {
      const test::ScopedEnv tmp("TMPDIR", "/dev/shm");
      in_memory.emplace();
    }
    stage = in_memory ? *in_memory / "stage" : stage_on_disk;
    const fs::path pick = dir / "pick";
    const fs::path other_disk = dir / "other-disk";
    fs::remove_all(pick);
    fs::remove_all(other_disk);
    fs::remove_all(stage);
    events.clear();
    fs::create_directories(pick);
    fs::create_directories(other_disk);
    // Written at three places (or two) of a gibibyte that is otherwise never written.
    const auto make_sparse = [&](const fs::path& path, bool data_at_end) {
      unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      EXPECT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
      EXPECT_EQ(::pwrite(fd.get(), "middle", 6, kGibibyte / 2), 6);
      if (data_at_end) {
        EXPECT_EQ(::pwrite(fd.get(), "tail", 4, kGibibyte - 4), 4);
      }
      EXPECT_EQ(::ftruncate(fd.get(), kGibibyte), 0);
    };
    const fs::path sparse = other_disk / "region.bin";
    make_sparse(sparse, c.data_at_end);
    make_sparse(pick / "region.bin", c.data_at_end);
    fs::create_symlink(sparse, pick / "linked-region.bin");
    fs::create_symlink(other_disk, pick / "linked-folder");
    g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      return io::Stage{plan_copying({{c.from, "world/region.bin"}})};
    };
    ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(stage_pick(pick)));

    const fs::path staged = stage / "files/world/region.bin";
    const fs::path picked = c.from == "region.bin" ? pick / "region.bin" : sparse;
    struct stat status {};
    ASSERT_EQ(::stat(staged.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kGibibyte);
    EXPECT_LT(status.st_blocks * 512, 1024 * 1024) << "bytes on disk";
    EXPECT_EQ(data_runs(staged), data_runs(picked));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), wi::ImportEvent(wi::import_event::Progress{"copy", static_cast<std::uint64_t>(kGibibyte),
                                                                        static_cast<std::uint64_t>(kGibibyte)}));
  }
  stage = stage_on_disk;
}

// A world still being saved may grow while it is copied, up to 64 MiB (or twice its size)
// past what was listed; past that, in bytes or in a hole, the staging is refused.
TEST_F(StageWorld, APickedFileThatGrowsWhileItIsStagedIsTakenWithinItsAllowance) {
  constexpr off_t kPastTheAllowance = 65 * 1024 * 1024;
  struct Case {
    std::string name;
    std::function<void(int)> grow;  // on the picked file, after it was listed
    bool staged;
  };
  const std::vector<Case> cases = {
      {"a few bytes more", [](int fd) { EXPECT_EQ(::pwrite(fd, "saved later", 11, 10), 11); }, true},
      {"bytes past the allowance", [](int fd) { EXPECT_EQ(::pwrite(fd, "x", 1, kPastTheAllowance), 1); }, false},
      {"a hole past the allowance", [](int fd) { EXPECT_EQ(::ftruncate(fd, kPastTheAllowance), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pick = dir / "pick";
    fs::remove_all(pick);
    fs::remove_all(stage);
    fs::create_directories(pick);
    test::write_file(pick / "level.dat", "the world!");
    g_script = [&](const wi::WorldPick&, const wi::ImportOptions&) -> ImportOutcome {
      unique_fd fd(::open((pick / "level.dat").c_str(), O_WRONLY | O_CLOEXEC));
      c.grow(fd.get());
      return io::Stage{plan_copying({{"level.dat", "world/level.dat"}})};
    };
    const StagingResult result = stage_pick(pick);
    if (c.staged) {
      ASSERT_TRUE(std::holds_alternative<wi::StagePlan>(result));
      EXPECT_EQ(test::read_file(stage / "files/world/level.dat"), "the world!saved later");
    } else {
      EXPECT_EQ(result, StagingResult(wi::ImportRefusal{wi::ImportRefusalCode::too_large,
                                                        "A file in the world is larger than it said it was. Download "
                                                        "the world again."}));
      EXPECT_FALSE(fs::exists(stage));
    }
  }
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
