#include "game/host/backup/exclusions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host_reports {
namespace {

TEST(BackupLoaderExclusions, TheLoaderRecordOrTheBedrockServerChoosesTheRow) {
  struct Case {
    std::optional<std::string> record;
    bool bedrock;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"loader":"vanilla"})", false, {"server.jar", "libraries", "versions"}},
      {R"({"loader":"paper"})", false, {"paper-*.jar", "libraries", "versions"}},
      {R"({"loader":"fabric"})", false, {"server.jar", "fabric-server-launch.jar", "libraries", "versions", ".fabric"}},
      {R"({"loader":"quilt"})", false, {"server.jar", "quilt-server-launch.jar", "libraries", "versions", ".quilt"}},
      {R"({"loader":"forge"})",
       false,
       {"run.bat", "run.sh", "user_jvm_args.txt", "libraries", "forge-*.jar", "minecraft_server.*.jar"}},
      {R"({"loader":"neoforge"})", false, {"run.bat", "run.sh", "user_jvm_args.txt", "libraries"}},
      {R"({"loader":"Forge"})", false, {}},
      {R"({"loader":"spigot"})", false, {}},
      {R"({"loader":"fabric"})", true, {"bedrock_server.exe", "*.dll"}},
      {std::nullopt, true, {"bedrock_server.exe", "*.dll"}},
      {std::nullopt, false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.record) test::write_file(dir / ".vantrel-loader.json", *c.record);
    if (c.bedrock) test::write_file(dir / "bedrock_server.exe", "");
    std::vector<std::string> expected;
    for (const auto& name : c.names) expected.push_back((dir.path() / name).string());
    EXPECT_EQ(loader_exclusions(dir.path().string()), expected) << c.record.value_or("none") << c.bedrock;
  }
}

// The game writes the folder, so it can put a pipe where the loader record is read: it
// counts as no record, at once.
TEST(BackupLoaderExclusions, APipeAtTheLoaderRecordCountsAsNoRecord) {
  test::TempDir dir;
  test::PlantedFifo record(dir / ".vantrel-loader.json");
  std::vector<std::string> excluded = {"not read"};
  EXPECT_TRUE(record.ends_by_itself([&] { excluded = loader_exclusions(dir.path().string()); }));
  EXPECT_EQ(excluded, std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::game::host_reports
