// `vantrel-game import` run as a program on picks the tests make: generated Terraria
// worlds, folders and zips, with its exact output and exit statuses.
#include "game/cli/import_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "supervisor/child_command.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/world_saves.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::cli {
namespace {

namespace fs = std::filesystem;
using test::run_game_program;
using test::WldSpec;

// A Terraria world file: version 279, Medium, Expert, named Castle, unless changed.
std::string wld(const std::function<void(WldSpec&)>& change) {
  WldSpec spec;
  change(spec);
  return test::wld_file(spec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string refused_line(std::string_view code, std::string_view message) {
  return fmt::format("{{\"event\":\"import-refused\",\"code\":\"{}\",\"message\":\"{}\"}}\n", code, message);
}

class ImportCommand : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ProgramOptions options;

  ImportCommand() {
    options.working_dir = dir.path();
    // The README's demo game, and the same descriptor as a slug for each game id used here.
    auto demo = core::json::parse_value(test::read_file(VANTREL_SOURCE_ROOT "/examples/demo/game.json"));
    EXPECT_TRUE(demo.has_value());
    test::write_file(dir / "demo.json", core::json::write_pretty(*demo));
    for (const auto& [slug, id, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"terraria", "terraria", "Terraria"}, {"Terraria", "Terraria", "Terraria (capital)"}}) {
      (*demo)["id"] = id;
      (*demo)["name"] = name;
      fs::create_directories(dir / "games" / slug);
      test::write_file(dir / "games" / slug / "game.json", core::json::write_pretty(*demo));
    }
  }

  test::ProgramRun import(std::vector<std::string> args) const {
    args.insert(args.begin(), "import");
    return run_game_program(args, options);
  }
};

TEST_F(ImportCommand, UsageErrorsGoToStandardErrorWithStatusOne) {
  fs::create_directories(dir / "full");
  test::write_file(dir / "full" / ".hidden", "");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"terraria", "--source", "w.zip", "--stage", "/tmp/s", "--world"}, "--world needs a value."},
      {{"terraria", "--stage", "a", "--stage", "b"}, "--stage was supplied twice."},
      {{"--descriptor", "games/terraria/game.json", "terraria", "--source", "x", "--stage", "y"},
       "Name the game once."},
      {{"terraria", "--bogus", "--help"}, "Unknown argument: --bogus"},
      {{"terraria", "second", "--source", "x", "--stage", "y"}, "Unknown argument: second"},
      {{"terraria", "-", "--source", "x", "--stage", "y"}, "Unknown argument: -"},
      {{"--source", "x", "--stage", "y"}, "Choose a game descriptor or slug."},
      {{"terraria", "--stage", "y"}, "import needs --source."},
      {{"terraria", "--source", "x"}, "import needs --stage."},
      {{"nothing", "--source", "x", "--stage", "y"}, "Cannot read games/nothing/game.json."},
      {{"terraria", "--source", "x", "--stage", ""}, "Choose a folder for this server."},
      {{"terraria", "--source", "x", "--stage", "full"}, "The staging folder must be empty."},
  };
  for (const Case& c : cases) {
    auto run = import(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, c.message + "\n");
  }
}

TEST_F(ImportCommand, HelpIsPrintedAtOnceWhateverFollows) {
  for (const std::string flag : {"--help", "-h"}) {
    auto run = import({flag, "--bogus"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(import_help_text) + "\n");
    EXPECT_EQ(lines_of(run.out).size(), 16u);
  }
  EXPECT_EQ(lines_of(std::string(import_help_text)).front(),
            "vantrel-game import <game.json or slug> --source <path> --stage <folder> [options]");
}

TEST_F(ImportCommand, FeaturesListEveryImporterInTableOrder) {
  auto run = run_game_program({"--features"}, options);
  ASSERT_EQ(run.status, 0);
  auto names = core::json::parse_value(run.out);
  ASSERT_TRUE(names.has_value());
  std::vector<std::string> imports;
  for (const auto& name : *names) {
    if (name.get<std::string>().starts_with("world-import:")) imports.push_back(name.get<std::string>());
  }
  EXPECT_EQ(imports, (std::vector<std::string>{"world-import:hytale", "world-import:palworld", "world-import:terraria",
                                               "world-import:valheim"}));
}

TEST_F(ImportCommand, ATerrariaWorldIsStagedWithItsFactsAndSettings) {
  const std::string castle = wld([](WldSpec& s) { s.size = 20000000; });
  test::write_file(dir / "Castle.wld", castle);

  auto run = import({"terraria", "--source", "Castle.wld", "--stage", "S", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "{\"event\":\"import-progress\",\"phase\":\"copy\",\"received\":0,\"total\":20000000}");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"event\":\"import-progress\",\"phase\":\"copy\",")) << lines[i];
  }
  EXPECT_EQ(lines.back(),
            "{\"event\":\"import-staged\",\"world\":{\"name\":\"Castle\",\"facts\":[{\"label\":\"Size\",\"value\":"
            "\"Medium\"},{\"label\":\"Mode\",\"value\":\"Expert\"},{\"label\":\"Seed\",\"value\":\"1234567890\"},{"
            "\"label\":\"File\",\"value\":\"19.1 MB\"}]},\"settings\":{\"difficulty\":\"1\",\"worldName\":"
            "\"Castle\",\"worldSize\":\"2\"},\"warnings\":[]}");
  EXPECT_EQ(test::read_file(dir / "S/files/data/Worlds/world.wld"), castle);
  EXPECT_EQ(test::read_file(dir / "S/import.json"), test::read_file(VANTREL_TEST_DATA "/cli/castle_import.json"));

  auto text = import({"terraria", "--source", "Castle.wld", "--stage", "T"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Staged Castle.\n  Size: Medium\n  Mode: Expert\n  Seed: 1234567890\n  File: 19.1 MB\n");
  EXPECT_EQ(text.err, "");
}

TEST_F(ImportCommand, SeveralWorldsAreListedAndAChoiceStagesItWithItsBackup) {
  fs::create_directories(dir / "pick/Worlds");
  test::write_file(dir / "pick/Worlds/B.wld", wld([](WldSpec& s) {
                     s.name = "Bravo";
                     s.width = 8400;
                     s.mode = 2;
                   }));
  test::write_file(dir / "pick/Worlds/A.wld", wld([](WldSpec& s) {
                     s.name = "Alpha";
                     s.width = 4200;
                     s.mode = 0;
                   }));
  test::write_file(dir / "pick/Worlds/A.wld.bak", "an older Alpha");

  auto offered = import({"terraria", "--source", "pick", "--stage", "S", "--json"});
  EXPECT_EQ(offered.status, 0);
  const auto a_size = fs::file_size(dir / "pick/Worlds/A.wld");
  const auto b_size = fs::file_size(dir / "pick/Worlds/B.wld");
  EXPECT_EQ(offered.out,
            fmt::format("{{\"event\":\"import-candidates\",\"candidates\":[{{\"id\":\"Worlds/A.wld\",\"label\":"
                        "\"Alpha\",\"detail\":\"Small \u00b7 Classic\",\"sizeBytes\":{}}},{{\"id\":\"Worlds/B.wld\","
                        "\"label\":\"Bravo\",\"detail\":\"Large \u00b7 Master\",\"sizeBytes\":{}}}]}}\n",
                        a_size, b_size));
  EXPECT_FALSE(fs::exists(dir / "S"));

  auto text = import({"terraria", "--source", "pick", "--stage", "S"});
  EXPECT_EQ(text.out,
            "This holds more than one world. Choose one with --world:\n"
            "  Worlds/A.wld  Alpha (Small \u00b7 Classic)\n"
            "  Worlds/B.wld  Bravo (Large \u00b7 Master)\n");

  auto chosen = import({"terraria", "--source", "pick", "--stage", "S", "--world", "Worlds/A.wld"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(test::read_file(dir / "S/files/data/Worlds/world.wld"), test::read_file(dir / "pick/Worlds/A.wld"));
  EXPECT_EQ(test::read_file(dir / "S/files/data/Worlds/world.wld.bak"), "an older Alpha");

  auto wrong_case = import({"terraria", "--source", "pick", "--stage", "U", "--world", "worlds/a.wld", "--json"});
  EXPECT_EQ(wrong_case.status, 2);
  EXPECT_EQ(wrong_case.out, refused_line("no_world", "There is no Terraria world (.wld file) in what you picked."));
  EXPECT_FALSE(fs::exists(dir / "U"));

  // A value beginning with "-" is still the value.
  auto dashed = import({"terraria", "--source", "pick", "--stage", "U", "--world", "-A.wld", "--json"});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_EQ(dashed.out, refused_line("no_world", "There is no Terraria world (.wld file) in what you picked."));
}

TEST_F(ImportCommand, RefusalsAreOneJsonLineWithStatusTwo) {
  const std::string castle = wld([](WldSpec&) {});
  test::write_file(dir / "Castle.wld", castle);
  const std::string filler(70000, 'q');
  const std::string read_message = "Vantrel couldn't read what you picked. Check it's still there and try again.";
  const std::string unsafe_zip =
      "The zip has a file whose name would place it outside the world, so Vantrel hasn't used it.";

  for (const std::string name : {"../evil", "a/../b", "./world/a.dat"}) {
    const fs::path zip = dir / ("unsafe-" + std::to_string(name.size()) + ".zip");
    test::write_zip(zip, std::vector{test::ZipEntry::file("Castle.wld", castle), test::ZipEntry::file(name, "x")});
  }
  test::ZipEntry stored = test::ZipEntry::file("Castle.wld", castle + filler);
  stored.stored = true;
  test::write_zip(dir / "flipped.zip", std::vector{stored});
  test::corrupt_stored_data(dir / "flipped.zip", std::string(1000, 'q'));
  test::write_zip(dir / "whole.zip", std::vector{test::ZipEntry::file("Castle.wld", castle)});
  {
    const std::string whole = test::read_file(dir / "whole.zip");
    test::write_file(dir / "cut.zip", whole.substr(0, whole.size() - 10));
  }
  fs::create_directories(dir / "encrypted");
  test::write_file(dir / "encrypted/Castle.wld", castle);
  ASSERT_EQ(
      test::run_program("/bin/sh", {"-c", "cd encrypted && zip -q -P secret ../encrypted.zip Castle.wld"}, options)
          .status,
      0);
  fs::create_directories(dir / "modded");
  test::write_file(dir / "modded/Castle.wld", "damaged");
  test::write_file(dir / "modded/castle.TWLD", "mods");
  test::write_file(dir / "New.wld", wld([](WldSpec& s) { s.version = 320; }));

  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"demo.json", "--source", "Castle.wld"}, "no_importer", "Vantrel can't import worlds for Vantrel Demo yet."},
      {{"Terraria", "--source", "Castle.wld"},
       "no_importer",
       "Vantrel can't import worlds for Terraria (capital) yet."},
      {{"terraria", "--source", "unsafe-7.zip"}, "unsafe_path", unsafe_zip},
      {{"terraria", "--source", "unsafe-6.zip"}, "unsafe_path", unsafe_zip},
      {{"terraria", "--source", "unsafe-13.zip"}, "unsafe_path", unsafe_zip},
      {{"terraria", "--source", "flipped.zip"},
       "read_failed",
       "The zip is damaged: a file in it didn't match its checksum. Download it again."},
      {{"terraria", "--source", "encrypted.zip"}, "read_failed", read_message},
      {{"terraria", "--source", "cut.zip"},
       "read_failed",
       "This zip can't be opened. It may be incomplete; download it again."},
      {{"terraria", "--source", "modded"},
       "unsupported_world",
       "This is a tModLoader world. Vantrel runs Terraria without mods, so it can't host it."},
      {{"terraria", "--source", "New.wld", "--runtime-version", "1.4.5.6"},
       "too_new",
       "This world was saved by a newer version of Terraria than this server runs (1.4.5.6). Choose a newer server "
       "version, or import an older copy of the world."},
      {{"terraria", "--source", "missing.wld"}, "read_failed", read_message},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--stage", "S", "--json"});
    auto run = import(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err, "") << c.message;
    const std::string line = refused_line(c.code, c.message);
    // The flipped byte is found while copying, after the first progress line.
    if (c.message.starts_with("The zip is damaged")) {
      EXPECT_TRUE(run.out.ends_with(line)) << run.out;
      EXPECT_FALSE(fs::exists(dir / "S"));
    } else {
      EXPECT_EQ(run.out, line);
    }
    // Text mode: the message alone, on standard error.
    auto text = import({args.begin(), args.end() - 1});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, c.message + "\n");
  }
}

TEST_F(ImportCommand, TooManyFilesAreRefusedOneFileOverTheLimit) {
  const std::string castle = wld([](WldSpec&) {});
  const std::string too_many =
      "{\"event\":\"import-refused\",\"code\":\"too_large\",\"message\":\"What you picked holds too many files to be "
      "one world. Pick the world's folder, or a zip of it.\"}\n";

  fs::create_directories(dir / "many");
  test::write_file(dir / "many/Castle.wld", castle);
  for (int i = 1; i < 100000; ++i) test::write_file(dir / "many" / fmt::format("{:06}.txt", i), "");
  auto listed = import({"terraria", "--source", "many", "--stage", "S", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  test::write_file(dir / "many/one-more.txt", "");
  auto refused = import({"terraria", "--source", "many", "--stage", "T", "--json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, too_many);

  std::vector<test::ZipEntry> entries;
  entries.reserve(100001);
  entries.push_back(test::ZipEntry::file("Castle.wld", castle));
  for (int i = 1; i <= 100000; ++i) entries.push_back(test::ZipEntry::folder(fmt::format("f{:06}/", i)));
  test::write_zip(dir / "many.zip", entries);
  auto zipped = import({"terraria", "--source", "many.zip", "--stage", "T", "--json"});
  EXPECT_EQ(zipped.status, 2);
  EXPECT_EQ(zipped.out, too_many);
}

TEST_F(ImportCommand, ACopyCutShortLeavesTheStagingFolderAsItWas) {
  // The world file fits under the cap, its backup does not.
  fs::create_directories(dir / "cut");
  test::write_file(dir / "cut/Castle.wld", wld([](WldSpec&) {}));
  test::write_file(dir / "cut/Castle.wld.bak", std::string(300000, 'b'));
  fs::create_directories(dir / "empty");
  for (const std::string stage : {"absent", "empty"}) {
    // bash counts the cap in 1024-byte blocks; SIGXFSZ ignored, the write fails instead.
    auto run = test::run_program(
        "/bin/bash",
        {"-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" import terraria --source cut --stage \"$1\" --json",
         VANTREL_GAME_EXE, stage},
        options);
    EXPECT_EQ(run.status, 2) << stage;
    EXPECT_TRUE(run.out.ends_with(refused_line("read_failed",
                                               "Vantrel couldn't save a copy of the world on this computer. Check "
                                               "there's free space and try again.")))
        << run.out;
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

}  // namespace
}  // namespace vantrel::game::cli
