#include "core/engine/import/palworld.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config/encoding.hpp"
#include "support/importer_run.hpp"

namespace vantrel::core::engine::world_import {
namespace {

constexpr std::string_view kWorldId = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

const StagePlan* plan_of(const ImportOutcome& outcome) {
  const auto* stage = std::get_if<import_outcome::Stage>(&outcome);
  return stage == nullptr ? nullptr : &stage->plan;
}

ImportOptions choosing(std::string world) {
  ImportOptions options;
  options.world = std::move(world);
  return options;
}

ImportOutcome import_files(const std::map<std::string, std::string>& files, ImportOptions options = {},
                           std::optional<std::string> name = std::nullopt) {
  WorldPick pick = test::pick_of(files);
  pick.name = std::move(name);
  return test::run_importer(import_palworld_world, pick, files, options).outcome;
}

// A world folder: its level files and a player of its own.
void add_world(std::map<std::string, std::string>& files, const std::string& root, std::size_t level_bytes = 10,
               std::size_t players = 1) {
  const std::string prefix = root.empty() ? "" : root + "/";
  files[prefix + "Level.sav"] = std::string(level_bytes, 'L');
  files[prefix + "LevelMeta.sav"] = "meta";
  for (std::size_t i = 0; i < players; ++i) files[fmt::format("{}Players/{:032X}.sav", prefix, i + 2)] = "player";
}

const IniEdit dedicated_name(std::string_view platform, std::string id) {
  return IniEdit{fmt::format("Saved/Config/{}/GameUserSettings.ini", platform), "/Script/Pal.PalGameLocalSettings",
                 "DedicatedServerName", std::move(id)};
}

TEST(PalworldImporter, ADedicatedServersWorldIsStagedUnderItsIdWithTheServerSettings) {
  const std::string root = fmt::format("Pal/Saved/SaveGames/0/{}", kWorldId);
  std::map<std::string, std::string> files;
  add_world(files, root);
  files[root + "/WorldOption.sav"] = "options";
  files[root + "/backup/world/2024.01.01/Level.sav"] = "old";
  files[root + "/backup/world/2024.01.01/LevelMeta.sav"] = "old";
  files[root + "/deep/WorldOption.sav"] = "kept";
  files["Pal/Saved/Config/LinuxServer/PalWorldSettings.ini"] = "[linux]";
  files["Pal/Saved/Config/WindowsServer/PalWorldSettings.ini"] = "[windows]";
  files["Pal/Saved/Other/PalWorldSettings.ini"] = "ignored";

  auto outcome = import_files(files);
  const StagePlan* plan = plan_of(outcome);
  ASSERT_NE(plan, nullptr);
  const std::string target = fmt::format("Saved/SaveGames/0/{}", kWorldId);
  EXPECT_EQ(
      plan->copies,
      (std::vector<FileCopy>{
          {root + "/Level.sav", target + "/Level.sav"},
          {root + "/LevelMeta.sav", target + "/LevelMeta.sav"},
          {root + "/Players/00000000000000000000000000000002.sav",
           target + "/Players/00000000000000000000000000000002.sav"},
          {root + "/deep/WorldOption.sav", target + "/deep/WorldOption.sav"},
          {"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", "Saved/Config/WindowsServer/PalWorldSettings.ini"},
          {"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", "Saved/Config/LinuxServer/PalWorldSettings.ini"},
      }));
  EXPECT_EQ(plan->warnings,
            (std::vector<std::string>{
                "The world's own settings file (WorldOption.sav) was left out so this server's settings apply. "
                "Players choose a respawn point again.",
                "There was more than one PalWorldSettings.ini; the one in Pal/Saved/Config/WindowsServer was used."}));
  EXPECT_EQ(plan->present, (std::vector<std::string>{"Saved/SaveGames/0/*/Level.sav"}));
  EXPECT_EQ(plan->ini, (std::vector<IniEdit>{dedicated_name("WindowsServer", std::string(kWorldId)),
                                             dedicated_name("LinuxServer", std::string(kWorldId))}));
  EXPECT_TRUE(plan->json.empty());
  EXPECT_TRUE(plan->settings.empty());
  EXPECT_EQ(plan->world, (World{"", {{"Players", "1"}, {"Size", "1 KB"}}}));
}

TEST(PalworldImporter, WorldFoldersNeedBothLevelFilesOutsideBackups) {
  const std::map<std::string, std::string> shouting = {{"W/LEVEL.SAV", "l"}, {"W/levelmeta.sav", "m"}};
  ASSERT_NE(plan_of(import_files(shouting)), nullptr);

  const ImportOutcome none = import_outcome::Refuse{
      {ImportRefusalCode::no_world,
       "There is no Palworld world in what you picked. A world is a folder holding Level.sav and LevelMeta.sav, "
       "usually in Pal/Saved/SaveGames/0."}};
  EXPECT_EQ(import_files({{"W/Level.sav", "l"}}), none);
  EXPECT_EQ(
      import_files({{"X/backup/world/2024.01.01/Level.sav", "l"}, {"X/backup/world/2024.01.01/LevelMeta.sav", "m"}}),
      none);
  std::map<std::string, std::string> one;
  add_world(one, "A");
  EXPECT_EQ(import_files(one, choosing("a")),
            ImportOutcome(import_outcome::Refuse{
                {ImportRefusalCode::no_world,
                 "There is no world \"a\" in what you picked. The ids of its worlds, for --world: \"A\"."}}));
  EXPECT_NE(plan_of(import_files(one, choosing("A"))), nullptr);
}

TEST(PalworldImporter, IdsComeFromTheFolderThePickOrAHashOfTheFiles) {
  std::map<std::string, std::string> top;
  add_world(top, "", 3, 0);
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<std::string> pick_name;
    std::string id;
  };
  std::map<std::string, std::string> dotted;
  add_world(dotted, "My.World");
  const std::vector<Case> cases = {
      {top, "Base_2", "Base_2"},
      {top, "My World", "BA4DE5B665B3C5CD8D9C8076FC408596"},
      {top, std::nullopt, "BA4DE5B665B3C5CD8D9C8076FC408596"},
      {top, std::string(65, 'a'), "BA4DE5B665B3C5CD8D9C8076FC408596"},
      {top, std::string(64, 'a'), std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    auto outcome = import_files(c.files, {}, c.pick_name);
    ASSERT_NE(plan_of(outcome), nullptr);
    EXPECT_EQ(plan_of(outcome)->ini.front().value, c.id) << c.pick_name.value_or("no name");
  }
  auto first = import_files(dotted);
  auto again = import_files(dotted);
  ASSERT_NE(plan_of(first), nullptr);
  EXPECT_EQ(plan_of(first)->ini.front().value, plan_of(again)->ini.front().value);
  EXPECT_EQ(plan_of(first)->ini.front().value.size(), 32u);
  EXPECT_EQ(plan_of(first)->ini.front().value.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  const auto top_plan = import_files(top, {}, "My World");
  EXPECT_EQ(plan_of(top_plan)->warnings, (std::vector<std::string>{"Nobody has played in this world yet."}));
  EXPECT_EQ(plan_of(top_plan)->world->facts.front(), (Fact{"Players", "0"}));
}

TEST(PalworldImporter, ACoopWorldIsRefusedWhateverElseItHolds) {
  std::map<std::string, std::string> files;
  add_world(files, "W", 10, 3);
  files["W/Players/00000000000000000000000000000001.SAV"] = "host";
  EXPECT_EQ(import_files(files),
            ImportOutcome(import_outcome::Refuse{
                {ImportRefusalCode::unsupported_world,
                 "This is a co-op or single-player world. Vantrel can import a world from a dedicated server; in a "
                 "co-op world the host's character would not carry over."}}));
}

TEST(PalworldImporter, SeveralWorldsFollowTheServersSettingsOrAreOffered) {
  std::map<std::string, std::string> files;
  add_world(files, "Pal/Saved/SaveGames/0/AAA", 5, 0);
  add_world(files, "Pal/Saved/SaveGames/0/ABC", 50, 2);
  add_world(files, "Pal/Saved/SaveGames/0/ZZZ", 500, 1);

  const auto offered = import_files(files);
  EXPECT_EQ(offered, ImportOutcome(import_outcome::Choose{{
                         {"Pal/Saved/SaveGames/0/ZZZ", "World 1", "1 player", 500 + 4 + 6},
                         {"Pal/Saved/SaveGames/0/ABC", "World 2", "2 players", 50 + 4 + 12},
                         {"Pal/Saved/SaveGames/0/AAA", "World 3", "0 players", 5 + 4},
                     }}));

  const std::string settings_path = "Pal/Saved/Config/LinuxServer/GameUserSettings.ini";
  files[settings_path] = config::encode_config_text(
      "[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=\r\n  dedicatedservername = ABC \r\n",
      config::ConfigEncoding::Utf16LeBom);
  const auto run = test::run_importer(import_palworld_world, test::pick_of(files), files);
  ASSERT_EQ(run.rounds.size(), 1u);
  EXPECT_EQ(run.rounds[0], (std::vector<FileRequest>{{settings_path, 65536}}));
  ASSERT_NE(plan_of(run.outcome), nullptr);
  EXPECT_EQ(plan_of(run.outcome)->ini.front().value, "ABC");

  files[settings_path] = "DedicatedServerName=Elsewhere\n";
  EXPECT_TRUE(std::holds_alternative<import_outcome::Choose>(import_files(files)));
  files[settings_path] = "DedicatedServerName=ABC\n";
  files["Pal/Saved/Config/WindowsServer/GameUserSettings.ini"] = "DedicatedServerName=ZZZ\n";
  EXPECT_TRUE(std::holds_alternative<import_outcome::Choose>(import_files(files)));
}

TEST(PalworldImporter, SettingsFilesAreFoundOnlyInServerSettingsFolders) {
  const std::vector<PickEntry> entries = {{"b/Config/LinuxServer/GameUserSettings.ini", 1},
                                          {"a/Config/LinuxServer/gameusersettings.INI", 1},
                                          {"Config/WindowsServer/GameUserSettings.ini", 1},
                                          {"x/LinuxServer/GameUserSettings.ini", 1},
                                          {"GameUserSettings.ini", 1}};
  EXPECT_EQ(find_server_config_files(entries, "GameUserSettings.ini"),
            (std::vector<std::string>{"Config/WindowsServer/GameUserSettings.ini",
                                      "a/Config/LinuxServer/gameusersettings.INI",
                                      "b/Config/LinuxServer/GameUserSettings.ini"}));
  EXPECT_TRUE(lies_outside_backup("Pal/Saved/SaveGames/0/X"));
  EXPECT_FALSE(lies_outside_backup("X/Backup/world"));
}

}  // namespace
}  // namespace vantrel::core::engine::world_import
