#include "core/minecraft/modpack/modpack_requirements.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

TEST(ModpackRequirements, LoaderComesFromTheFirstTextKeyInPriorityOrder) {
  struct Case {
    std::string index;
    std::expected<ModpackLoaderInfo, std::string> result;
  };
  const Case cases[] = {
      {R"({"dependencies":{"minecraft":"1.20.1"}})", ModpackLoaderInfo{"fabric", "1.20.1", std::nullopt}},
      {R"({"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.11","forge":"47.2.0"}})",
       ModpackLoaderInfo{"forge", "1.20.1", "47.2.0"}},
      {R"({"dependencies":{"minecraft":"1.20.1","neoforge":20,"fabric-loader":"0.15.11"}})",
       ModpackLoaderInfo{"fabric", "1.20.1", "0.15.11"}},
      {R"({"dependencies":{"minecraft":"1.21","neoforge":"21.0.1","forge":"x"}})",
       ModpackLoaderInfo{"neoforge", "1.21", "21.0.1"}},
      {R"({"dependencies":{"minecraft":"1.20.1","quilt-loader":"0.26.0","fabric-loader":"0.15.11"}})",
       ModpackLoaderInfo{"quilt", "1.20.1", "0.26.0"}},
      {R"({"dependencies":["minecraft"]})", std::unexpected("the modpack manifest names no dependencies")},
      {R"([])", std::unexpected("the modpack manifest names no dependencies")},
      {R"({"dependencies":{"minecraft":1.2}})", std::unexpected("the modpack manifest names no Minecraft version")},
      {R"({"dependencies":{}})", std::unexpected("the modpack manifest names no Minecraft version")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modpack_loader_from_dependencies(*json::parse_value(c.index)), c.result) << c.index;
}

TEST(ServerLaunchFile, DecidesWhatAModpackMayNotPlace) {
  struct Case {
    std::string path;
    bool launch;
  };
  const Case cases[] = {
      {"run.sh", true},
      {"RUN.SH", true},
      {"run.sh.", true},
      {"run.sh  ", true},
      {"./run.sh", true},
      {"run.bat", true},
      {"eula.txt", true},
      {"Server.jar", true},
      {"user_jvm_args.txt", true},
      {"config/run.sh", false},
      {"config\\eula.txt", false},
      {"Versions/1.20/x.json", true},
      {"LIBRARIES\\a.jar", true},
      {"mod.jar", true},
      {"a.jar", true},
      {".jar", true},
      {"jar", false},
      {"mods/mod.jar", false},
      {"SERVER~1.JAR", true},
      {"VERSIO~2", true},
      {"mods/ABC~1.JAR", false},
      {"config/~x", false},
      {"mods/a:b.jar", true},
      {"C:/x", true},
      {"../eula.txt", true},
      {"config/. ./a", true},
      {".vantrel-loader.json", true},
      {".vantrelanything/x", true},
      {"config/.vantrel-loader.json", false},
      {"", false},
      {"/./", false},
      {"config/a.toml", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_server_launch_file(c.path), c.launch) << c.path;
}

TEST(ProgramRecordPath, IsTheSystemsOwnNameAtTheTopOfTheFolder) {
  struct Case {
    std::string path;
    bool record;
  };
  const Case cases[] = {
      {".vantrel-loader.json", true},
      {".vantrel-restore-journal.json", true},
      {"./.VANTREL-saves.json. ", true},
      {".vantrelanything/x", true},
      {"config/.vantrel-loader.json", false},
      {"vantrel-loader.json", false},
      {"eula.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_program_record_path(c.path), c.record) << c.path;
    // Whatever the words, a record is never placed.
    if (c.record) {
      EXPECT_TRUE(is_server_launch_file(c.path)) << c.path;
    }
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
