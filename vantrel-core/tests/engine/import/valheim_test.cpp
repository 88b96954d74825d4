#include "core/engine/import/valheim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/import/world_paths.hpp"
#include "support/importer_run.hpp"
#include "support/world_saves.hpp"

namespace vantrel::core::engine::world_import {
namespace {

using test::FwlSpec;

std::string fwl(const std::function<void(FwlSpec&)>& change) {
  FwlSpec spec;
  change(spec);
  return test::fwl_file(spec);
}

ImportOptions running(std::optional<std::string> release) {
  ImportOptions options;
  options.runtime_version = std::move(release);
  return options;
}

ImportOptions choosing(std::string world) {
  ImportOptions options;
  options.world = std::move(world);
  return options;
}

// A finished save generation of the world folder `folder`.
void add_generation(
    std::map<std::string, std::string>& files, const std::string& folder, int generation,
    const std::function<void(FwlSpec&)>& header = [](FwlSpec&) {}) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  files[fmt::format("{}_main.{}.fwl2", prefix, generation)] = fwl(header);
  files[fmt::format("{}_main.{}.db2", prefix, generation)] = std::string(1000, 'd');
  files[fmt::format("{}_main.{}.ok", prefix, generation)] = test::valheim_marker();
}

const StagePlan* plan_of(const ImportOutcome& outcome) {
  const auto* stage = std::get_if<import_outcome::Stage>(&outcome);
  return stage == nullptr ? nullptr : &stage->plan;
}

ImportOutcome refused(ImportRefusalCode code, std::string message) {
  return import_outcome::Refuse{{code, std::move(message)}};
}

ImportOutcome import_files(const std::map<std::string, std::string>& files, ImportOptions options = {},
                           std::optional<std::string> pick_name = std::nullopt) {
  WorldPick pick = test::pick_of(files);
  pick.name = std::move(pick_name);
  return test::run_importer(import_valheim_world, pick, files, options).outcome;
}

const std::string kNoWorld =
    "There is no Valheim world in what you picked. A world is a folder in worlds_local, or a .fwl file with its .db "
    "from before Valheim 1.0.";
const std::string kNotReadable = "This isn't a Valheim world Vantrel can read.";

TEST(ValheimImporter, AWorldFolderStagesItsLatestFinishedSaveAndItsChunks) {
  std::map<std::string, std::string> files;
  add_generation(files, "Camp", 2);
  add_generation(files, "Camp", 3);
  files["Camp/0_0.chunk"] = "chunk";
  files["Camp/sub/1_1.chunk"] = "chunk!";
  files["Camp/logs/old.chunk"] = "left out";
  files["characters_local/Hero.fch"] = "a character";

  const auto run = test::run_importer(import_valheim_world, test::pick_of(files), files);
  ASSERT_EQ(run.rounds.size(), 1u);
  EXPECT_EQ(run.rounds[0], (std::vector<FileRequest>{{"Camp/_main.3.fwl2", 4096}, {"Camp/_main.3.ok", 16}}));
  const StagePlan* plan = plan_of(run.outcome);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->copies, (std::vector<FileCopy>{
                              {"Camp/0_0.chunk", "save/worlds_local/Camp/0_0.chunk"},
                              {"Camp/_main.3.db2", "save/worlds_local/Camp/_main.3.db2"},
                              {"Camp/_main.3.fwl2", "save/worlds_local/Camp/_main.3.fwl2"},
                              {"Camp/_main.3.ok", "save/worlds_local/Camp/_main.3.ok"},
                              {"Camp/sub/1_1.chunk", "save/worlds_local/Camp/sub/1_1.chunk"},
                          }));
  EXPECT_EQ(plan->present, (std::vector<std::string>{"save/worlds_local/Camp", "save/worlds_local/Camp.fwl"}));
  EXPECT_TRUE(plan->warnings.empty());
  EXPECT_TRUE(plan->ini.empty() && plan->json.empty());
  ASSERT_EQ(plan->settings.size(), 1u);
  EXPECT_EQ(plan->settings.at("worldName").get(), "Camp");
  const std::uint64_t size = files["Camp/_main.3.fwl2"].size() + 1000 + 16 + 5 + 6;
  EXPECT_EQ(plan->world,
            (World{"Camp", {{"Format", "Valheim 1.0"}, {"Seed", "Bonfire"}, {"Size", format_size_text(size)}}}));
}

TEST(ValheimImporter, AWorldFolderPickedItselfIsNamedByItsHeaderOrThePick) {
  std::map<std::string, std::string> files;
  add_generation(files, "", 1, [](FwlSpec& s) { s.name = "Hearth"; });
  auto named = import_files(files, {}, "Camp");
  ASSERT_NE(plan_of(named), nullptr);
  EXPECT_EQ(plan_of(named)->settings.at("worldName").get(), "Hearth");
  EXPECT_EQ(plan_of(named)->copies.front().to, "save/worlds_local/Hearth/_main.1.db2");

  files.clear();
  add_generation(files, "", 1, [](FwlSpec& s) { s.name = "-Hearth"; });
  auto fallback = import_files(files, {}, "Camp");
  ASSERT_NE(plan_of(fallback), nullptr);
  EXPECT_EQ(plan_of(fallback)->settings.at("worldName").get(), "Camp");
  EXPECT_EQ(plan_of(fallback)->world->name, "-Hearth");
}

TEST(ValheimImporter, PicksWithoutAWorldAreToldWhatTheyHold) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    ImportOutcome refusal;
  };
  const std::vector<Case> cases = {
      {"a Game Pass save",
       {"wgs/containers.index", "Hero.fch"},
       refused(ImportRefusalCode::unsupported_world,
               "This looks like a Game Pass (Xbox app) save. Valheim keeps those in a container Vantrel can't read. "
               "Vantrel can import a world from Valheim's worlds_local folder on Steam, or from another server's "
               "save folder.")},
      {"a world never saved",
       {"Camp/_main.1.fwl2", "Camp/_main.1.db2"},
       refused(ImportRefusalCode::read_failed,
               "This world was never saved, so there is nothing in it to import. Start it in Valheim, play for a "
               "moment, save, and pick it again.")},
      {"a .fwl alone",
       {"Old.fwl"},
       refused(ImportRefusalCode::read_failed,
               "This world's .db file isn't with its .fwl file, and the .db is the world itself. Pick the folder that "
               "holds both.")},
      {"older copies only",
       {"Old.fwl.old", "Old.db.old"},
       refused(ImportRefusalCode::no_world,
               "There is only an older copy of a world here (a .fwl.old file). To use it, copy its .fwl.old and "
               ".db.old files, rename the copies to end in .fwl and .db, and pick them again.")},
      {"a character",
       {"Hero.fch"},
       refused(ImportRefusalCode::no_world,
               "This is a Valheim character, not a world. Characters stay on each player's computer. Pick the "
               "world's folder in worlds_local instead.")},
      {"a character in its folder",
       {"characters_local/Hero.fch.old"},
       refused(ImportRefusalCode::no_world,
               "This is a Valheim character, not a world. Characters stay on each player's computer. Pick the "
               "world's folder in worlds_local instead.")},
      {"an automatic backup",
       {"Camp_backup_auto-20250314101010.fwl", "Camp_backup_auto-20250314101010.db"},
       refused(ImportRefusalCode::no_world, kNoWorld)},
      {"nothing of Valheim", {"readme.txt"}, refused(ImportRefusalCode::no_world, kNoWorld)},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files;
    for (const std::string& path : c.paths) files[path] = "x";
    EXPECT_EQ(import_files(files), c.refusal) << c.name;
  }
}

TEST(ValheimImporter, AWorldFromBeforeOnePointZeroIsStagedWithItsDataFile) {
  const std::map<std::string, std::string> files = {{"Old.fwl", fwl([](FwlSpec& s) { s.name = "Old"; })},
                                                    {"Old.db", test::valheim_marker(26, 100)}};
  const auto run = test::run_importer(import_valheim_world, test::pick_of(files), files);
  ASSERT_EQ(run.rounds.size(), 1u);
  EXPECT_EQ(run.rounds[0], (std::vector<FileRequest>{{"Old.fwl", 65536}, {"Old.db", 16}}));
  const StagePlan* plan = plan_of(run.outcome);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->copies,
            (std::vector<FileCopy>{{"Old.fwl", "save/worlds_local/Old.fwl"}, {"Old.db", "save/worlds_local/Old.db"}}));
  EXPECT_EQ(plan->warnings,
            (std::vector<std::string>{"This world is from before Valheim 1.0. The server converts it the first time it "
                                      "starts, which can take several minutes, and the converted world can't go back "
                                      "to an older Valheim."}));
  EXPECT_EQ(plan->world->facts.front(), (Fact{"Format", "From before Valheim 1.0"}));
}

TEST(ValheimImporter, BackupsHideBehindTheirWorldAndStageUnderItsName) {
  std::map<std::string, std::string> files = {
      {"Camp.fwl", fwl([](FwlSpec&) {})},
      {"Camp.db", test::valheim_marker()},
      {"Camp_backup_20250314-101010.fwl", fwl([](FwlSpec&) {})},
      {"Camp_backup_20250314-101010.db", test::valheim_marker()},
  };
  auto both = import_files(files);
  ASSERT_NE(plan_of(both), nullptr);
  EXPECT_EQ(plan_of(both)->copies.front().from, "Camp.fwl");

  files.erase("Camp.fwl");
  files.erase("Camp.db");
  auto backup = import_files(files);
  ASSERT_NE(plan_of(backup), nullptr);
  EXPECT_EQ(plan_of(backup)->copies.front(),
            (FileCopy{"Camp_backup_20250314-101010.fwl", "save/worlds_local/Camp.fwl"}));
  EXPECT_EQ(plan_of(backup)->warnings.back(),
            "This is a backup Valheim made on 2025-03-14. Anything built after that isn't in it.");
  EXPECT_EQ(plan_of(backup)->world->facts[1], (Fact{"Backup from", "2025-03-14"}));

  const std::map<std::string, std::string> undated = {{"Camp_backup_old.fwl", fwl([](FwlSpec&) {})},
                                                      {"Camp_backup_old.db", test::valheim_marker()}};
  auto old = import_files(undated);
  ASSERT_NE(plan_of(old), nullptr);
  EXPECT_EQ(plan_of(old)->settings.at("worldName").get(), "Camp_backup_old");
  EXPECT_EQ(plan_of(old)->warnings.back(),
            "This is a backup copy of a world. Anything built after it was made isn't in it.");
}

TEST(ValheimImporter, TheOneWorldIsRefusedWhenItCannotBeRunAsItIs) {
  const auto world_with = [](std::function<void(std::map<std::string, std::string>&)> change) {
    std::map<std::string, std::string> files;
    add_generation(files, "Camp", 1);
    change(files);
    return files;
  };
  const std::string unfinished =
      "This world's last save didn't finish. Open it in Valheim or on its server, let it save, and pick it again.";
  const std::string bad_name =
      "This world's name can't be used for a server. Rename its folder or files to plain letters and numbers, and "
      "pick it again.";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    ImportOptions options;
    ImportOutcome refusal;
  };
  std::map<std::string, std::string> long_name;
  add_generation(long_name, std::string(101, 'c'), 1);
  std::map<std::string, std::string> dash_name;
  add_generation(dash_name, "-Camp", 1);
  std::map<std::string, std::string> device_name;
  add_generation(device_name, "CON", 1);
  const std::vector<Case> cases = {
      {"metadata that is no world",
       world_with([](auto& f) { f["Camp/_main.1.fwl2"] = fwl([](FwlSpec& s) { s.version = 0; }); }),
       {},
       refused(ImportRefusalCode::unsupported_world, kNotReadable)},
      {"metadata cut short",
       world_with([](auto& f) { f["Camp/_main.1.fwl2"].resize(6); }),
       {},
       refused(ImportRefusalCode::read_failed, "This world's files are incomplete. Copy the world again and retry.")},
      {"a marker of 2 bytes",
       world_with([](auto& f) { f["Camp/_main.1.ok"] = "ok"; }),
       {},
       refused(ImportRefusalCode::read_failed, unfinished)},
      {"a marker numbered 0",
       world_with([](auto& f) { f["Camp/_main.1.ok"] = test::valheim_marker(0); }),
       {},
       refused(ImportRefusalCode::unsupported_world, kNotReadable)},
      {"a marker numbered 1,001",
       world_with([](auto& f) { f["Camp/_main.1.ok"] = test::valheim_marker(1001); }),
       {},
       refused(ImportRefusalCode::unsupported_world, kNotReadable)},
      {"an old data file of 3 bytes",
       {{"Old.fwl", fwl([](FwlSpec&) {})}, {"Old.db", "abc"}},
       {},
       refused(ImportRefusalCode::read_failed,
               "This world's .db file is empty or incomplete. Copy the world again and retry.")},
      {"a name of 101 bytes", long_name, {}, refused(ImportRefusalCode::unsupported_world, bad_name)},
      {"a name starting with -", dash_name, {}, refused(ImportRefusalCode::unsupported_world, bad_name)},
      {"a device name", device_name, {}, refused(ImportRefusalCode::unsupported_world, bad_name)},
      {"version 42 on 1.0.17",
       world_with([](auto& f) { f["Camp/_main.1.fwl2"] = fwl([](FwlSpec& s) { s.version = 42; }); }), running("1.0.17"),
       refused(ImportRefusalCode::too_new,
               "This world was saved by a newer version of Valheim than this server runs (1.0.17). Choose a newer "
               "server version, or import an older copy of the world.")},
  };
  for (const Case& c : cases) EXPECT_EQ(import_files(c.files, c.options), c.refusal) << c.name;
}

TEST(ValheimImporter, NewerWorldsWarnUnlessTheServerIsTheTestedRelease) {
  const std::string warning =
      "This world was saved by a newer version of Valheim than Vantrel has tested. If the server won't start, choose "
      "the newest server version.";
  for (const auto& [version, release, warns] : std::vector<std::tuple<int, std::optional<std::string>, bool>>{
           {42, std::nullopt, true}, {42, "1.0.18", true}, {41, "1.0.17", false}, {41, std::nullopt, false}}) {
    std::map<std::string, std::string> files;
    add_generation(files, "Camp", 1, [v = version](FwlSpec& s) { s.version = v; });
    auto outcome = import_files(files, running(release));
    ASSERT_NE(plan_of(outcome), nullptr) << version;
    EXPECT_EQ(plan_of(outcome)->warnings, warns ? std::vector<std::string>{warning} : std::vector<std::string>{})
        << version;
  }

  std::map<std::string, std::string> control;
  add_generation(control, "Camp", 1, [](FwlSpec& s) { s.name = "Camp"; });
  auto outcome = import_files(control);
  ASSERT_NE(plan_of(outcome), nullptr);
  EXPECT_EQ(plan_of(outcome)->world->name, "Camp");
}

TEST(ValheimImporter, SeveralWorldsAreOfferedLargestFirstAndAChoiceMustMatch) {
  std::map<std::string, std::string> files;
  add_generation(files, "Camp", 1);
  files["Camp/_main.1.db2"] = std::string(5 * 1024 * 1024 - files["Camp/_main.1.fwl2"].size() - 16, 'd');
  files["Dusk_backup_20250314-101010.fwl"] = fwl([](FwlSpec& s) {
    s.name = "";
    s.seed_name = "";
    s.size = 812 * 1024 - 16;
  });
  files["Dusk_backup_20250314-101010.db"] = test::valheim_marker();
  files["Broken.fwl"] = "broken";
  files["Broken.db"] = test::valheim_marker();

  const auto offered = import_files(files);
  EXPECT_EQ(offered,
            ImportOutcome(import_outcome::Choose{{
                {"Camp/_main.1.fwl2", "Camp", "Valheim 1.0 \u00b7 Seed Bonfire \u00b7 5.0 MB", 5 * 1024 * 1024},
                {"Dusk_backup_20250314-101010.fwl", "Dusk", "Before 1.0 \u00b7 Backup from 2025-03-14 \u00b7 812 KB",
                 812 * 1024},
                {"Broken.fwl", "Broken", "Not a world Vantrel can read", 6 + 16},
            }}));

  auto chosen = import_files(files, choosing("Broken.fwl"));
  EXPECT_EQ(chosen, refused(ImportRefusalCode::unsupported_world, kNotReadable));
  EXPECT_EQ(import_files(files, choosing("Camp")),
            refused(ImportRefusalCode::no_world,
                    "There is no world \"Camp\" in what you picked. The ids of its worlds, for --world: "
                    "\"Camp/_main.1.fwl2\", \"Dusk_backup_20250314-101010.fwl\", \"Broken.fwl\"."));
}

TEST(ValheimImporter, FortyWorldsOfferTheThirtyTwoLargest) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    files[fmt::format("W{:02}.fwl", i)] = fwl([i](FwlSpec& s) { s.size = 1000 + static_cast<std::uint64_t>(i); });
    files[fmt::format("W{:02}.db", i)] = test::valheim_marker();
  }
  const auto run = test::run_importer(import_valheim_world, test::pick_of(files), files);
  ASSERT_EQ(run.rounds.size(), 1u);
  EXPECT_EQ(run.rounds[0].size(), 64u);
  EXPECT_EQ(run.rounds[0].front().path, "W39.fwl");
  const auto* choose = std::get_if<import_outcome::Choose>(&run.outcome);
  ASSERT_NE(choose, nullptr);
  ASSERT_EQ(choose->candidates.size(), 32u);
  EXPECT_EQ(choose->candidates.back().id, "W08.fwl");
}

TEST(ValheimImporter, ChunkNamesDifferingInCaseAreLeftToStagingToRefuse) {
  std::map<std::string, std::string> files;
  add_generation(files, "Camp", 1);
  files["Camp/a.chunk"] = "a";
  files["Camp/A.chunk"] = "A";
  auto outcome = import_files(files);
  ASSERT_NE(plan_of(outcome), nullptr);
  EXPECT_EQ(plan_of(outcome)->copies.front(), (FileCopy{"Camp/A.chunk", "save/worlds_local/Camp/A.chunk"}));
  EXPECT_EQ(plan_of(outcome)->copies.back(), (FileCopy{"Camp/a.chunk", "save/worlds_local/Camp/a.chunk"}));
}

}  // namespace
}  // namespace vantrel::core::engine::world_import
