// Whether a server folder holds a world: a Minecraft world folder, or the saves that the
// runner recorded for a game that keeps its world elsewhere; the folder a server folder
// that is a link leads to; and a link that leads a part of the world out of a backup.
#include "game/host/backup/world_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;

TEST(ServerHasWorld, AMinecraftWorldOrARecordedSaveCounts) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content; "/" at the end: a folder
    bool has_world;
  };
  const std::string saves = R"({"paths":["saves/0","Worlds/castle.wld"]})";
  const Case cases[] = {
      {"the level name's world", {{"server.properties", "level-name=castle\n"}, {"castle/level.dat", "x"}}, true},
      {"worlds", {{"worlds/one/db", "x"}}, true},
      {"an empty world folder", {{"world/", ""}}, false},
      {"a recorded save folder", {{".vantrel-saves.json", saves}, {"saves/0/Level.sav", "x"}}, true},
      {"a recorded save file", {{".vantrel-saves.json", saves}, {"Worlds/castle.wld", "x"}}, true},
      {"a recorded save not made yet", {{".vantrel-saves.json", saves}, {"saves/0/", ""}}, false},
      {"saves without a record", {{"saves/0/Level.sav", "x"}}, false},
      {"a record that climbs out", {{".vantrel-saves.json", R"({"paths":["../other"]})"}}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path server = dir / "server";
    fs::create_directories(server);
    fs::create_directories(dir / "other");
    test::write_file(dir / "other" / "Level.sav", "");
    for (const auto& [path, content] : c.files) {
      if (path.ends_with('/')) {
        fs::create_directories(server / path);
        continue;
      }
      fs::create_directories((server / path).parent_path());
      test::write_file(server / path, content);
    }
    EXPECT_EQ(server_has_world(server.string()), c.has_world) << c.name;
  }
}

// Only a link that is the server folder itself is resolved: a plain folder keeps the very
// text it was given, even below a linked parent folder, so that what its backups record
// stays as it always was.
TEST(ServerFolderBehindLink, ResolvesTheFolderThatIsALinkAndNothingElse) {
  test::TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directories(disk / "s1");
  fs::create_directories(dir / "home");
  fs::create_symlink(disk / "s1", dir / "home" / "linked");
  fs::create_symlink("../disk/s1", dir / "home" / "relative");
  fs::create_symlink(dir / "home" / "linked", dir / "home" / "chained");
  fs::create_symlink(disk, dir / "parent");
  fs::create_symlink(disk / "gone", dir / "home" / "dangling");
  const std::string real = fs::canonical(disk / "s1").string();
  struct Case {
    std::string working_dir;
    std::string folder;
  };
  const Case cases[] = {
      {(disk / "s1").string(), (disk / "s1").string()},
      {(dir / "home" / "linked").string(), real},
      {(dir / "home" / "linked").string() + "/", real},
      {(dir / "home" / "relative").string(), real},
      {(dir / "home" / "chained").string(), real},
      {(dir / "parent" / "s1").string(), (dir / "parent" / "s1").string()},
      {(dir / "parent" / "s1").string() + "/", (dir / "parent" / "s1").string() + "/"},
      {(dir / "home" / "dangling").string(), (dir / "home" / "dangling").string()},
      {(dir / "home" / "missing").string(), (dir / "home" / "missing").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(server_folder_behind_link(c.working_dir).string(), c.folder) << c.working_dir;
}

// Lays out a server folder: path, content; "/" at the end: a folder; content "@" and a
// target: a link.
void lay_out(const fs::path& server, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories((server / path).parent_path());
    if (path.ends_with('/')) {
      fs::create_directories(server / path);
    } else if (content.starts_with('@')) {
      fs::create_symlink(content.substr(1), server / path);
    } else {
      test::write_file(server / path, content);
    }
  }
}

// The parts of the folder the tests' backups leave out: "cache", with all it holds.
std::optional<std::string> cache_left_out(std::string_view below) {
  if (below == "cache" || below.starts_with("cache/")) return "cache";
  return std::nullopt;
}

// restic stores a link as a link: a part of the world that a link leads to out of what the
// backup holds (outside the folder, or into a part it leaves out, here "cache") would be
// missing from the snapshot, as would what a link leads to that is not there (a disk that is
// not mounted). The first such link is found wherever it is, however long the way through
// links to it; a link that stays in the folder is followed, a loop of links holds nothing,
// and what the backup leaves out is not looked through even when a link leads there.
TEST(WorldLinkOut, FindsALinkThatLeadsOutOfWhatTheBackupHolds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string link;    // empty: none
    std::string target;  // below the test's folder
    bool missing = false;
    std::string left_out = {};  // the part left out that it leads into
  };
  const std::string saves = R"({"paths":["Worlds/castle.wld"]})";
  const std::string nested_saves = R"({"paths":["Saves/Worlds"]})";
  // Links from folder to folder, each with a long name, the way through them longer than a
  // path the system opens, to one that leads out; each folder's own path stays short.
  const std::string hop(200, 'h');
  std::vector<std::pair<std::string, std::string>> hops{{"world/" + hop, "@../c0"}};
  std::string through = "world/" + hop;
  for (int i = 0; i < 24; ++i) {
    hops.emplace_back(fmt::format("c{}/{}", i, hop), fmt::format("@../c{}", i + 1));
    through += "/" + hop;
  }
  hops.emplace_back("c24/out", "@../../outside");
  const Case cases[] = {
      {"a world folder that is a link",
       {{"server.properties", "level-name=world\n"}, {"world", "@../outside"}},
       "world",
       "outside"},
      {"a link inside the world", {{"world/region", "@../../outside"}, {"world/data/", ""}}, "world/region", "outside"},
      {"a link beside files of the world's own",
       {{"world/level.dat", "x"}, {"world/region", "@../../outside"}},
       "world/region",
       "outside"},
      {"a recorded save that is a link",
       {{".vantrel-saves.json", saves}, {"Worlds/castle.wld", "@../../outside/level.dat"}},
       "Worlds/castle.wld",
       "outside/level.dat"},
      {"a recorded save below a linked folder",
       {{".vantrel-saves.json", nested_saves}, {"Saves", "@../outside"}},
       "Saves/Worlds",
       "outside/Worlds"},
      {"a linked world beside one of its own", {{"world", "@../outside"}, {"worlds/one/db", "x"}}, "world", "outside"},
      {"the nether behind a link",
       {{"server.properties", "level-name=world\n"}, {"world/level.dat", "x"}, {"world_nether", "@../outside"}},
       "world_nether",
       "outside"},
      {"a link to an empty folder outside", {{"world", "@../empty"}}, "world", "empty"},
      {"a link that stays in the folder to one that leads out",
       {{"world/region", "@../regions"}, {"regions/deep", "@../../outside"}},
       "world/region/deep",
       "outside"},
      {"a recorded save that is a link into a part the backup leaves out",
       {{".vantrel-saves.json", saves}, {"Worlds/castle.wld", "@../cache/castle.wld"}, {"cache/castle.wld", "x"}},
       "Worlds/castle.wld",
       "server/cache/castle.wld",
       false,
       "cache"},
      {"a link in the world into a part the backup leaves out",
       {{"world/level.dat", "x"}, {"world/region", "@../cache/region"}, {"cache/region/r.0.0.mca", "x"}},
       "world/region",
       "server/cache/region",
       false,
       "cache"},
      {"a link to the server folder, and one that leads out from a part the backup leaves out",
       {{"world/level.dat", "x"}, {"world/server", "@.."}, {"cache/out", "@../../outside"}},
       "",
       ""},
      {"a link to the server folder, and one that leads out from a part the backup holds",
       {{"world/level.dat", "x"}, {"world/server", "@.."}, {"other/out", "@../../outside"}},
       "world/server/other/out",
       "outside"},
      {"links from folder to folder, a long way through them, to one that leads out", hops, through + "/out",
       "outside"},
      {"a link that stays in the world",
       {{"world/level.dat", "x"}, {"world/region", "@data/region"}, {"world/data/region/r.0.0.mca", "x"}},
       "",
       ""},
      {"a link that stays in the folder",
       {{"world/level.dat", "x"}, {"world/region", "@../regions"}, {"regions/r.0.0.mca", "x"}},
       "",
       ""},
      {"a recorded save that is a link that stays in the folder",
       {{".vantrel-saves.json", saves}, {"Worlds/castle.wld", "@../Backups/castle.wld"}, {"Backups/castle.wld", "x"}},
       "",
       ""},
      {"a world folder that is a link into the folder",
       {{"world", "@worlds/main"}, {"worlds/main/level.dat", "x"}},
       "",
       ""},
      {"a link that leads nowhere",
       {{"world/level.dat", "x"}, {"world/gone", "@../../missing"}},
       "world/gone",
       "missing",
       true},
      {"a world folder that is a link that leads nowhere", {{"world", "@../missing"}}, "world", "missing", true},
      {"a recorded save below a link that leads nowhere",
       {{".vantrel-saves.json", nested_saves}, {"Saves", "@../missing"}},
       "Saves",
       "missing",
       true},
      {"a link that stays in the folder to one that leads nowhere",
       {{"world/region", "@../regions"}, {"regions", "@../missing/regions"}},
       "world/region",
       "missing/regions",
       true},
      {"a save path that is not there", {{".vantrel-saves.json", nested_saves}}, "", ""},
      {"a loop of links", {{"world/loop", "@."}, {"world/up", "@.."}, {"world/round", "@round"}}, "", ""},
      {"a file deep in the world", {{"world/region/deep/r.0.0.mca", "x"}}, "", ""},
      {"no world", {{"server.properties", "level-name=world\n"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path server = dir / "server";
    fs::create_directories(server);
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "outside" / "Worlds");
    test::write_file(dir / "outside" / "level.dat", "x");
    test::write_file(dir / "outside" / "Worlds" / "castle.wld", "x");
    lay_out(server, c.files);
    const auto out = world_link_out(server.string(), cache_left_out);
    ASSERT_TRUE(out);
    if (c.link.empty()) {
      EXPECT_FALSE(*out) << (*out)->link;
      continue;
    }
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->link, c.link);
    EXPECT_EQ((*out)->target, fs::canonical(dir.path()) / c.target);
    EXPECT_EQ((*out)->missing, c.missing);
    EXPECT_EQ((*out)->left_out, c.left_out);
  }
}

// The look takes in a bounded number of names; a world with more is not taken to be held.
TEST(WorldLinkOut, AWorldWithMoreNamesThanTheLookTakesIsNotTakenToBeHeld) {
  test::TempDir dir;
  const fs::path server = dir / "server";
  fs::create_directories(server / "world" / "region");
  for (int i = 0; i < 6; ++i) test::write_file(server / "world" / "region" / ("r." + std::to_string(i)), "x");
  const auto never = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The region folder and its six files.
  const auto taken = world_link_out(server.string(), never, 7);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  const auto too_many = world_link_out(server.string(), never, 6);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().limit, 6u);
}

// A world nested deeper than the look keeps folders open: each folder is read once, whole,
// however deep the look went in between (the names it takes in are counted exactly), and a
// link out far down is found. Links that lead through more folders, one inside the other,
// than the look goes are not taken to be held.
TEST(WorldLinkOut, AWorldNestedDeepIsLookedThroughWholeOnce) {
  test::TempDir dir;
  const fs::path server = dir / "server";
  fs::create_directories(dir / "outside");
  // Forty folders one inside the other, each beside three files and an empty folder.
  fs::path at = server / "world";
  std::size_t names = 0;
  for (int level = 0; level < 40; ++level) {
    fs::create_directories(at / "empty");
    for (int file = 0; file < 3; ++file) test::write_file(at / fmt::format("f{}", file), "x");
    at /= fmt::format("d{}", level);
    names += 5;
  }
  fs::create_directories(at);
  const auto never = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const auto whole = world_link_out(server.string(), never, names);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
  const auto one_short = world_link_out(server.string(), never, names - 1);
  ASSERT_FALSE(one_short);
  EXPECT_FALSE(one_short.error().deep);

  fs::create_symlink(dir / "outside", at / "out");
  std::string shown = "world";
  for (int level = 0; level < 40; ++level) shown += fmt::format("/d{}", level);
  const auto out = world_link_out(server.string(), never);
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->link, shown + "/out");

  // The world folder and the forty inside it.
  const auto deep = world_link_out(server.string(), never, world_look_limit, 40);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().deep);
  EXPECT_EQ(deep.error().limit, 40u);
  EXPECT_TRUE(world_link_out(server.string(), never, world_look_limit, 41));
}

}  // namespace
}  // namespace vantrel::game::host_reports
