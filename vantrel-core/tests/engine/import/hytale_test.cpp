#include "core/engine/import/hytale.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/import/world_paths.hpp"
#include "support/importer_run.hpp"

namespace vantrel::core::engine::world_import {
namespace {

const StagePlan* plan_of(const ImportOutcome& outcome) {
  const auto* stage = std::get_if<import_outcome::Stage>(&outcome);
  return stage == nullptr ? nullptr : &stage->plan;
}

ImportOptions choosing(std::string world) {
  ImportOptions options;
  options.world = std::move(world);
  return options;
}

const std::string kNoHytaleWorld =
    "There is no Hytale world in what you picked. A world is a universe folder holding worlds/<name>/config.json, "
    "from a server or from Hytale's Saves folder.";

ImportOutcome import_files(const std::map<std::string, std::string>& files, ImportOptions options = {},
                           std::optional<std::string> name = std::nullopt) {
  WorldPick pick = test::pick_of(files);
  pick.name = std::move(name);
  return test::run_importer(import_hytale_world, pick, files, options).outcome;
}

std::map<std::string, std::string> my_server() {
  return {
      {"MyServer/universe/worlds/w1/config.json", R"({"Version":4})"},
      {"MyServer/universe/worlds/w1/chunks/0.bin", std::string(3000, 'c')},
      {"MyServer/universe/players/abc.json", "{}"},
      {"MyServer/universe/AUTH.KEY", "secret"},
      {"MyServer/universe/account.dat", "secret"},
      {"MyServer/universe/x.bak", "old"},
      {"MyServer/config.json", R"({"Defaults":{"World":"w1"},"ServerName":"Mine"})"},
      {"MyServer/mods/a.jar", "jar"},
      {"MyServer/mods/keys/b.keys", "secret"},
      {"MyServer/bans.json", "[]"},
  };
}

TEST(HytaleImporter, AServerFolderStagesItsUniverseModsAndPermissionFiles) {
  const auto files = my_server();
  const auto run = test::run_importer(import_hytale_world, test::pick_of(files), files);
  ASSERT_EQ(run.rounds.size(), 1u);
  EXPECT_EQ(run.rounds[0], (std::vector<FileRequest>{{"MyServer/universe/worlds/w1/config.json", 262144},
                                                     {"MyServer/config.json", 262144}}));
  const StagePlan* plan = plan_of(run.outcome);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->copies, (std::vector<FileCopy>{
                              {"MyServer/universe/players/abc.json", "universe/players/abc.json"},
                              {"MyServer/universe/worlds/w1/chunks/0.bin", "universe/worlds/w1/chunks/0.bin"},
                              {"MyServer/universe/worlds/w1/config.json", "universe/worlds/w1/config.json"},
                              {"MyServer/mods/a.jar", "mods/a.jar"},
                              {"MyServer/bans.json", "bans.json"},
                          }));
  EXPECT_EQ(plan->present, (std::vector<std::string>{"universe/worlds/*/config.json"}));
  EXPECT_EQ(plan->json, (std::vector<JsonEdit>{{"config.json", "Defaults.World", "w1"}}));
  EXPECT_TRUE(plan->warnings.empty());
  EXPECT_TRUE(plan->settings.empty());
  const std::uint64_t size = 2 + 3000 + 13;
  EXPECT_EQ(plan->world, (World{"MyServer", {{"World", "w1"}, {"Players", "1"}, {"Size", format_size_text(size)}}}));
}

TEST(HytaleImporter, AUniverseAtTheTopKeepsItsPathsAndTakesThePicksName) {
  const std::map<std::string, std::string> files = {
      {"worlds/alpha/config.json", "{}"}, {"worlds/beta/config.json", "not json"}, {"mods/m.jar", "jar"}};
  auto outcome = import_files(files, {}, "Saved Universe");
  const StagePlan* plan = plan_of(outcome);
  ASSERT_NE(plan, nullptr);
  // With the server base at the universe root, its mods are copied twice.
  EXPECT_EQ(plan->copies, (std::vector<FileCopy>{{"mods/m.jar", "universe/mods/m.jar"},
                                                 {"worlds/alpha/config.json", "universe/worlds/alpha/config.json"},
                                                 {"worlds/beta/config.json", "universe/worlds/beta/config.json"},
                                                 {"mods/m.jar", "mods/m.jar"}}));
  EXPECT_EQ(plan->json.front().value, "alpha");
  EXPECT_EQ(plan->world->name, "Saved Universe");
  EXPECT_EQ(plan->world->facts.front(), (Fact{"Worlds", "alpha, beta"}));
  EXPECT_EQ(plan->world->facts[1], (Fact{"Players", "0"}));
  EXPECT_EQ(plan->warnings, (std::vector<std::string>{"Nobody has played in this world yet."}));
}

TEST(HytaleImporter, TheDefaultWorldComesFromTheServerConfigurationOrTheNames) {
  struct Case {
    std::string server_config;
    std::vector<std::string> worlds;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {R"({"Defaults":{"World":"castle"}})", {"castle", "default"}, "castle"},
      {R"({"Defaults":{"World":"gone"}})", {"castle", "default"}, "default"},
      {R"({"Defaults":{"World":7}})", {"b", "a"}, "a"},
      {"not json", {"b", "a"}, "a"},
      {"", {"b", "a"}, "a"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files;
    for (const std::string& world : c.worlds) files["S/universe/worlds/" + world + "/config.json"] = "{}";
    if (!c.server_config.empty()) files["S/config.json"] = c.server_config;
    auto outcome = import_files(files);
    ASSERT_NE(plan_of(outcome), nullptr) << c.server_config;
    EXPECT_EQ(plan_of(outcome)->json.front().value, c.chosen) << c.server_config;
  }
}

TEST(HytaleImporter, WorldConfigurationsWarnByTheirValuesAndTypes) {
  struct Case {
    std::string config;
    std::vector<std::string> warnings;
  };
  const std::string newer =
      "The world \"w\" was saved by a newer version of Hytale than Vantrel has tested. If the server won't start, "
      "update Hytale on this computer.";
  const std::string deleted = "The world \"w\" is set to be deleted every time the server starts.";
  const std::string mods =
      "The world \"w\" needs mods. Players may see unknown blocks until the same mods are on this server.";
  const std::vector<Case> cases = {
      {R"({"Version":4})", {}},
      {R"({"Version":5})", {newer}},
      {R"({"Version":7,"DeleteOnUniverseStart":true,"RequiredPlugins":{"p":"1"}})", {newer, deleted, mods}},
      {R"({"Version":5.0})", {}},
      {R"({"Version":"5"})", {}},
      {R"({"Version":-9})", {}},
      {R"({"DeleteOnUniverseStart":"true"})", {}},
      {R"({"RequiredPlugins":{}})", {}},
      {R"({"RequiredPlugins":["p"]})", {}},
      {R"([1])", {}},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::string> files = {{"worlds/w/config.json", c.config}, {"players/p.json", "{}"}};
    auto outcome = import_files(files);
    ASSERT_NE(plan_of(outcome), nullptr) << c.config;
    EXPECT_EQ(plan_of(outcome)->warnings, c.warnings) << c.config;
  }
}

TEST(HytaleImporter, SeveralUniversesAreOfferedAndAChoiceMustMatch) {
  std::map<std::string, std::string> files = {
      {"Saves/A/universe/worlds/one/config.json", "{}"},
      {"Saves/A/universe/players/x.json", "{}"},
      {"Saves/B/universe/worlds/two/config.json", "{}"},
      {"Saves/0123456789abcdef0123456789abcdef0123/worlds/w1/config.json", "{}"},
      {"Saves/0123456789abcdef0123456789abcdef0123/worlds/w2/config.json", "{}"},
      {"Saves/0123456789abcdef0123456789abcdef0123/AUTH.KEY", "counts here"},
  };
  auto offered = import_files(files);
  EXPECT_EQ(offered, ImportOutcome(import_outcome::Choose{{
                         {"Saves/0123456789abcdef0123456789abcdef0123", "w1, w2", "0 players", 15},
                         {"Saves/A/universe", "A", "1 player", 4},
                         {"Saves/B/universe", "B", "0 players", 2},
                     }}));
  auto chosen = import_files(files, choosing("Saves/B/universe"));
  ASSERT_NE(plan_of(chosen), nullptr);
  EXPECT_EQ(plan_of(chosen)->json.front().value, "two");
  EXPECT_EQ(import_files(files, choosing("saves/b/universe")),
            ImportOutcome(import_outcome::Refuse{
                {ImportRefusalCode::no_world,
                 "There is no world \"saves/b/universe\" in what you picked. The ids of its worlds, for --world: "
                 "\"Saves/0123456789abcdef0123456789abcdef0123\", \"Saves/A/universe\", \"Saves/B/universe\"."}}));
}

TEST(HytaleImporter, UniversesWithoutWorldsAndPicksWithoutUniverses) {
  const std::map<std::string, std::string> capital = {{"Worlds/w/config.json", "{}"}};
  EXPECT_EQ(import_files(capital),
            ImportOutcome(import_outcome::Refuse{{ImportRefusalCode::no_world, "This universe has no world in it."}}));
  const std::map<std::string, std::string> none = {{"config.json", "{}"}, {"worlds/config.json", "{}"}};
  EXPECT_EQ(import_files(none), ImportOutcome(import_outcome::Refuse{{ImportRefusalCode::no_world, kNoHytaleWorld}}));

  // A world whose configuration is named in capitals is listed but never read.
  const std::map<std::string, std::string> shouting = {{"worlds/w/CONFIG.JSON", R"({"Version":9})"}};
  const auto run = test::run_importer(import_hytale_world, test::pick_of(shouting), shouting);
  EXPECT_TRUE(run.rounds.empty());
  ASSERT_NE(plan_of(run.outcome), nullptr);
  EXPECT_EQ(plan_of(run.outcome)->warnings, (std::vector<std::string>{"Nobody has played in this world yet."}));
}

TEST(HytaleImporter, PathRulesForCredentialsPlayersAndNames) {
  for (const std::string path :
       {"account.dat", "u/AUTH.KEY", "auth.enc", "x.keys", "a/keyutil_7", "client_metadata.bin", "a.key", "b.enc"}) {
    EXPECT_TRUE(is_credential_path(path)) << path;
  }
  for (const std::string path : {".keys2", "keys", "key", "keyutil", "client_metadat", "accounts.dat"}) {
    EXPECT_FALSE(is_credential_path(path)) << path;
  }
  EXPECT_TRUE(is_backup_file("a/b.BAK"));
  EXPECT_FALSE(is_backup_file("a/b.bak2"));

  std::vector<PickEntry> entries;
  for (const std::string path : {"players/Abc.JSON", "players/sub/abc.json", "players/x.txt", "players/.json"}) {
    entries.push_back(PickEntry{path, 1});
  }
  EXPECT_EQ(count_hytale_players(entries, ""), 2u);

  EXPECT_EQ(universe_root_of("a/UNIVERSE/Worlds/w/config.json"), "a/UNIVERSE");
  EXPECT_EQ(universe_root_of("worlds/w/Config.Json"), "");
  EXPECT_EQ(universe_root_of("worlds/config.json"), std::nullopt);
  WorldPick pick;
  pick.name = "Picked";
  EXPECT_EQ(universe_display_name(pick, "a/UNIVERSE"), "a");
  EXPECT_EQ(universe_display_name(pick, "universe"), "Picked");
  EXPECT_EQ(universe_display_name(pick, "x/0123456789abcdef"), "");
  EXPECT_EQ(universe_display_name(pick, "x/0123456789abcde"), "0123456789abcde");
}

}  // namespace
}  // namespace vantrel::core::engine::world_import
