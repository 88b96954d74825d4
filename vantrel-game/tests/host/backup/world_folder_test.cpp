// Whether a server folder holds a world: a Minecraft world folder, or the saves that the
// runner recorded for a game that keeps its world elsewhere; and the folder a server
// folder that is a link leads to.
#include "game/host/backup/world_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// restic stores a link as a link: a world whose every file lies behind one would be
// backed up without any of them. A world with a file of its own, or with no file at all,
// is not such a world.
TEST(WorldFilesAllBehindLinks, OnlyFilesThatALinkLeadsToCount) {
  struct Case {
    std::string name;
    // path, content; "/" at the end: a folder; content "@" and a target: a link
    std::vector<std::pair<std::string, std::string>> files;
    bool behind_links;
  };
  const std::string saves = R"({"paths":["Worlds/castle.wld"]})";
  const Case cases[] = {
      {"a world folder that is a link", {{"server.properties", "level-name=world\n"}, {"world", "@../outside"}}, true},
      {"a link inside the world", {{"world/region", "@../../outside"}, {"world/data/", ""}}, true},
      {"a recorded save that is a link",
       {{".vantrel-saves.json", saves}, {"Worlds/castle.wld", "@../../outside/level.dat"}},
       true},
      {"a file of its own beside a link", {{"world/region", "@../../outside"}, {"world/level.dat", "x"}}, false},
      {"a linked world beside one of its own", {{"world", "@../outside"}, {"worlds/one/db", "x"}}, false},
      {"a file deep in the world", {{"world/region/deep/r.0.0.mca", "x"}}, false},
      {"only folders", {{"world/region/deep/", ""}}, false},
      {"a link to an empty folder", {{"world", "@../empty"}}, false},
      {"a loop of links", {{"world/loop", "@."}, {"world/up", "@.."}}, false},
      {"no world", {{"server.properties", "level-name=world\n"}}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path server = dir / "server";
    fs::create_directories(server);
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "empty");
    test::write_file(dir / "outside" / "level.dat", "x");
    for (const auto& [path, content] : c.files) {
      fs::create_directories((server / path).parent_path());
      if (path.ends_with('/')) {
        fs::create_directories(server / path);
      } else if (content.starts_with('@')) {
        fs::create_symlink(content.substr(1), server / path);
      } else {
        test::write_file(server / path, content);
      }
    }
    EXPECT_EQ(world_files_all_behind_links(server.string()), c.behind_links) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::game::host_reports
