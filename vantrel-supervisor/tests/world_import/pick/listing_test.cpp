// What a pick lists: a folder in byte order with links as what they lead to, a picked file
// with its backup copy, and what the listing leaves out or refuses, named.
#include "supervisor/world_import/pick/listing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/refusals.hpp"
#include "support/planted_fifo.hpp"
#include "support/planted_socket.hpp"
#include "support/scripted_staging.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::world_import {
namespace {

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

}  // namespace
}  // namespace vantrel::supervisor::world_import
