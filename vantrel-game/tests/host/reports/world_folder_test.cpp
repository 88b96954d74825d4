// Whether a server folder holds a world: a Minecraft world folder, or the saves that the
// runner recorded for a game that keeps its world elsewhere.
#include "game/host/reports/world_folder.hpp"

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

}  // namespace
}  // namespace vantrel::game::host_reports
