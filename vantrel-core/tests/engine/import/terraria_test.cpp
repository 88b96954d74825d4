#include "core/engine/import/terraria.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/importer_run.hpp"
#include "support/world_saves.hpp"

namespace vantrel::core::engine::world_import {
namespace {

using test::WldSpec;

const ImportRefusal kNotAWorld{ImportRefusalCode::unsupported_world,
                               "This file isn't a Terraria world Vantrel can read."};
const ImportRefusal kIncomplete{ImportRefusalCode::read_failed,
                                "This world file is incomplete. Copy it again and retry."};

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

WldSpec with(std::function<void(WldSpec&)> change) {
  WldSpec spec;
  change(spec);
  return spec;
}

// The outcome of importing one world file named Castle.wld.
ImportOutcome import_one(const std::string& bytes, ImportOptions options = {}) {
  return test::run_importer(import_terraria_world, test::pick_of({{"Castle.wld", bytes}}), {{"Castle.wld", bytes}},
                            options)
      .outcome;
}

const StagePlan* plan_of(const ImportOutcome& outcome) {
  const auto* stage = std::get_if<import_outcome::Stage>(&outcome);
  return stage == nullptr ? nullptr : &stage->plan;
}

std::string setting(const StagePlan& plan, const std::string& key) {
  auto found = plan.settings.find(key);
  return found == plan.settings.end() ? "<none>" : found->second.get().get<std::string>();
}

TEST(TerrariaImporter, OneWorldFileIsReadThenStagedWithItsSettings) {
  const std::string castle = test::wld_file(with([](WldSpec& s) { s.size = 100000; }));
  auto run =
      test::run_importer(import_terraria_world, test::pick_of({{"Castle.wld", castle}}), {{"Castle.wld", castle}});
  ASSERT_EQ(run.rounds.size(), 1u);
  EXPECT_EQ(run.rounds[0], (std::vector<FileRequest>{{"Castle.wld", 65536}}));
  const StagePlan* plan = plan_of(run.outcome);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->copies, (std::vector<FileCopy>{{"Castle.wld", "data/Worlds/world.wld"}}));
  EXPECT_EQ(plan->present, (std::vector<std::string>{"data/Worlds/world.wld"}));
  EXPECT_TRUE(plan->ini.empty());
  EXPECT_TRUE(plan->json.empty());
  EXPECT_TRUE(plan->warnings.empty());
  EXPECT_EQ(setting(*plan, "worldSize"), "2");
  EXPECT_EQ(setting(*plan, "difficulty"), "1");
  EXPECT_EQ(setting(*plan, "worldName"), "Castle");
  ASSERT_TRUE(plan->world.has_value());
  EXPECT_EQ(*plan->world,
            (World{"Castle", {{"Size", "Medium"}, {"Mode", "Expert"}, {"Seed", "1234567890"}, {"File", "98 KB"}}}));
}

TEST(TerrariaImporter, HeadersFailAsIncompleteOrAsNoWorldByTheFirstProblem) {
  const std::string valid = test::wld_file({});
  struct Case {
    std::string name;
    std::string bytes;
    ImportRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"version 100", test::wld_file(with([](WldSpec& s) { s.version = 100; })), kNotAWorld},
      {"version 10001", test::wld_file(with([](WldSpec& s) { s.version = 10001; })), kNotAWorld},
      {"other magic", test::wld_file(with([](WldSpec& s) { s.magic = "relogik"; })), kNotAWorld},
      {"file type 3", test::wld_file(with([](WldSpec& s) { s.file_type = 3; })), kNotAWorld},
      {"no sections", test::wld_file(with([](WldSpec& s) { s.sections = 0; })), kNotAWorld},
      {"65 sections", test::wld_file(with([](WldSpec& s) { s.sections = 65; })), kNotAWorld},
      {"first section at 29", test::wld_file(with([](WldSpec& s) { s.first_section = 29; })), kNotAWorld},
      {"negative first section", test::wld_file(with([](WldSpec& s) { s.first_section = -5; })), kNotAWorld},
      {"a name of 4,097 bytes", test::wld_file(with([](WldSpec& s) { s.name = std::string(4097, 'n'); })), kNotAWorld},
      {"a name that is not UTF-8", test::wld_file(with([](WldSpec& s) { s.name = "Burg\xff"; })), kNotAWorld},
      {"3 bytes", valid.substr(0, 3), kIncomplete},
      {"10 bytes with a valid version", valid.substr(0, 10), kIncomplete},
      {"10 bytes with version 100", test::wld_file(with([](WldSpec& s) { s.version = 100; })).substr(0, 10),
       kNotAWorld},
      {"no bytes", "", kIncomplete},
      {"cut inside the name", valid.substr(0, 30 + 4 * 11 + 3), kIncomplete},
      {"cut before the mode", valid.substr(0, valid.size() - 1), kIncomplete},
      {"custom width",
       test::wld_file(with([](WldSpec& s) { s.width = 5000; })),
       {ImportRefusalCode::unsupported_world,
        "This world has a custom size. Vantrel can host small, medium and large worlds."}},
      {"unknown mode",
       test::wld_file(with([](WldSpec& s) { s.mode = 7; })),
       {ImportRefusalCode::unsupported_world, "This world uses a game mode Vantrel doesn't know."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(import_one(c.bytes), ImportOutcome(import_outcome::Refuse{c.refusal})) << c.name;
  }

  // The longest name that reads.
  auto longest = read_wld_header(test::wld_file(with([](WldSpec& s) { s.name = std::string(4096, 'n'); })));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->name.size(), 4096u);
}

TEST(TerrariaImporter, OlderFormatsSkipTheFieldsTheyLack) {
  struct Case {
    std::uint32_t version;
    std::uint32_t mode;
    std::optional<std::string> seed;
    std::uint32_t read_mode;
  };
  const std::vector<Case> cases = {
      {178, 1, std::nullopt, 1}, {179, 0, "1234567890", 0},
      {180, 5, "1234567890", 1},  // any expert flag counts as Expert
      {208, 1, "1234567890", 1}, {209, 2, "1234567890", 2},
  };
  for (const Case& c : cases) {
    auto header = read_wld_header(test::wld_file(with([&](WldSpec& s) {
      s.version = c.version;
      s.mode = c.mode;
    })));
    ASSERT_TRUE(header.has_value()) << c.version;
    EXPECT_EQ(header->seed, c.seed) << c.version;
    EXPECT_EQ(header->mode, c.read_mode) << c.version;
    EXPECT_EQ(header->width, 6400) << c.version;
  }

  const StagePlan* plan = nullptr;
  const ImportOutcome old = import_one(test::wld_file(with([](WldSpec& s) {
    s.version = 178;
    s.mode = 5;
  })));
  plan = plan_of(old);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(setting(*plan, "difficulty"), "1");
  EXPECT_EQ(plan->world->facts, (std::vector<Fact>{{"Size", "Medium"}, {"Mode", "Expert"}, {"File", "1 KB"}}));
}

TEST(TerrariaImporter, NewerWorldsAreRefusedForAKnownReleaseAndWarnedOtherwise) {
  const std::string tested_warning =
      "This world was saved by a newer version of Terraria than Vantrel has tested. If the server won't start, "
      "choose the newest server version.";
  struct Case {
    std::uint32_t version;
    std::optional<std::string> release;
    std::optional<std::string> refused_naming;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {319, "1.4.5.6", std::nullopt, {}},
      {320, "1.4.5.6", "1.4.5.6", {}},
      {326, "1.4.5.8", std::nullopt, {}},
      {316, "1.4.5.0", "1.4.5.0", {}},
      {326, "1.4.5.9", std::nullopt, {}},
      {327, "1.4.5.9", std::nullopt, {tested_warning}},
      {327, std::nullopt, std::nullopt, {tested_warning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " on " << c.release.value_or("no release"));
    const ImportOutcome outcome =
        import_one(test::wld_file(with([&](WldSpec& s) { s.version = c.version; })), running(c.release));
    if (c.refused_naming) {
      EXPECT_EQ(outcome,
                ImportOutcome(import_outcome::Refuse{
                    {ImportRefusalCode::too_new,
                     "This world was saved by a newer version of Terraria than this server runs (" + *c.refused_naming +
                         "). Choose a newer server version, or import an older copy of the world."}}));
      continue;
    }
    const StagePlan* plan = plan_of(outcome);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->warnings, c.warnings);
  }

  const ImportOutcome journey = import_one(test::wld_file(with([](WldSpec& s) {
    s.version = 327;
    s.mode = 3;
  })));
  ASSERT_NE(plan_of(journey), nullptr);
  EXPECT_EQ(plan_of(journey)->warnings,
            (std::vector<std::string>{tested_warning, "Only Journey characters can join a Journey world."}));
  EXPECT_EQ(setting(*plan_of(journey), "difficulty"), "3");
}

TEST(TerrariaImporter, NamesThatCannotBeASettingStayTheWorldsName) {
  const ImportOutcome tab = import_one(test::wld_file(with([](WldSpec& s) { s.name = "Big\tCastle"; })));
  ASSERT_NE(plan_of(tab), nullptr);
  EXPECT_EQ(plan_of(tab)->world->name, "Big\tCastle");
  EXPECT_EQ(setting(*plan_of(tab), "worldName"), "<none>");

  const ImportOutcome empty = import_one(test::wld_file(with([](WldSpec& s) { s.name = ""; })));
  ASSERT_NE(plan_of(empty), nullptr);
  EXPECT_EQ(plan_of(empty)->world->name, "Castle.wld");
  EXPECT_EQ(setting(*plan_of(empty), "worldName"), "<none>");
}

TEST(TerrariaImporter, SeveralWorldsAreOfferedAndAChoiceStagesItsBackupToo) {
  const std::map<std::string, std::string> files = {
      {"Worlds/B.wld", test::wld_file(with([](WldSpec& s) {
         s.name = "";
         s.width = 8400;
         s.mode = 2;
       }))},
      {"Worlds/A.wld", test::wld_file({})},
      {"Worlds/A.WLD.bak", "backup"},
      {"Worlds/C.wld", test::wld_file(with([](WldSpec& s) {
         s.width = 5000;
         s.mode = 7;
       }))},
      {"Worlds/D.Wld", "not a world"},
      {"x.twld", ""},
  };
  auto offered = test::run_importer(import_terraria_world,
                                    test::pick_of(files, {"Worlds/B.wld", "Worlds/D.Wld", "Worlds/A.wld",
                                                          "Worlds/A.WLD.bak", "Worlds/C.wld", "x.twld"}),
                                    files);
  ASSERT_EQ(offered.rounds.size(), 1u);
  EXPECT_EQ(offered.rounds[0].size(), 4u);
  const auto sized = [&](const std::string& path) { return files.at(path).size(); };
  EXPECT_EQ(offered.outcome, ImportOutcome(import_outcome::Choose{{
                                 {"Worlds/A.wld", "Castle", "Medium \u00b7 Expert", sized("Worlds/A.wld")},
                                 {"Worlds/B.wld", "B.wld", "Large \u00b7 Master", sized("Worlds/B.wld")},
                                 {"Worlds/C.wld", "Castle", "", sized("Worlds/C.wld")},
                                 {"Worlds/D.Wld", "D.Wld", "Not a world Vantrel can read", sized("Worlds/D.Wld")},
                             }}));

  auto chosen = test::run_importer(import_terraria_world, test::pick_of(files), files, choosing("Worlds/A.wld"));
  ASSERT_NE(plan_of(chosen.outcome), nullptr);
  EXPECT_EQ(plan_of(chosen.outcome)->copies,
            (std::vector<FileCopy>{{"Worlds/A.wld", "data/Worlds/world.wld"},
                                   {"Worlds/A.WLD.bak", "data/Worlds/world.wld.bak", true}}));

  // A choice that matches no world (names compare exactly) is told the ids it could be.
  auto wrong_case = test::run_importer(import_terraria_world, test::pick_of(files), files, choosing("worlds/a.wld"));
  EXPECT_EQ(wrong_case.outcome,
            ImportOutcome(import_outcome::Refuse{
                {ImportRefusalCode::no_world,
                 "There is no world \"worlds/a.wld\" in what you picked. The ids of its worlds, for --world: "
                 "\"Worlds/A.wld\", \"Worlds/B.wld\", \"Worlds/C.wld\", \"Worlds/D.Wld\"."}}));
  EXPECT_TRUE(wrong_case.rounds.empty());
}

TEST(TerrariaImporter, OnlyTheFirst32WorldsInByteOrderAreRead) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files[fmt::format("w{:02}.wld", 39 - i)] = test::wld_file({});
  auto run = test::run_importer(import_terraria_world, test::pick_of(files), files);
  ASSERT_EQ(run.rounds.size(), 1u);
  ASSERT_EQ(run.rounds[0].size(), 32u);
  EXPECT_EQ(run.rounds[0].front().path, "w00.wld");
  EXPECT_EQ(run.rounds[0].back().path, "w31.wld");
  const auto* choose = std::get_if<import_outcome::Choose>(&run.outcome);
  ASSERT_NE(choose, nullptr);
  EXPECT_EQ(choose->candidates.size(), 32u);

  // A choice that matches none names the first 32 and counts the rest.
  std::string ids;
  for (int i = 0; i < 32; ++i) ids += fmt::format("{}\"w{:02}.wld\"", i == 0 ? "" : ", ", i);
  EXPECT_EQ(test::run_importer(import_terraria_world, test::pick_of(files), files, choosing("w40.wld")).outcome,
            ImportOutcome(import_outcome::Refuse{{ImportRefusalCode::no_world,
                                                  "There is no world \"w40.wld\" in what you picked. The ids of its "
                                                  "worlds, for --world: " +
                                                      ids + " and 8 more."}}));
}

TEST(TerrariaImporter, ATModLoaderWorldIsRefusedBeforeItsHeaderIsRead) {
  const std::map<std::string, std::string> files = {{"Castle.wld", "damaged"}, {"castle.TWLD", "mods"}};
  EXPECT_EQ(test::run_importer(import_terraria_world, test::pick_of(files), files).outcome,
            ImportOutcome(import_outcome::Refuse{
                {ImportRefusalCode::unsupported_world,
                 "This is a tModLoader world. Vantrel runs Terraria without mods, so it can't host it."}}));
  const std::map<std::string, std::string> none = {{"x.wld.bak", "b"}, {"x.twld", "t"}};
  EXPECT_EQ(test::run_importer(import_terraria_world, test::pick_of(none), none).outcome,
            ImportOutcome(import_outcome::Refuse{
                {ImportRefusalCode::no_world, "There is no Terraria world (.wld file) in what you picked."}}));
}

}  // namespace
}  // namespace vantrel::core::engine::world_import
