// `vantrel-game import` run as a program on picks the tests make: generated Terraria
// worlds, folders and zips, with its exact output and exit statuses.
#include "game/cli/import_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/config/encoding.hpp"
#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/staged_record.hpp"
#include "support/child_lines.hpp"
#include "support/planted_fifo.hpp"
#include "support/planted_socket.hpp"
#include "support/process_limits.hpp"
#include "support/program_run.hpp"
#include "support/prompt_watch.hpp"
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

// What a thing is on the disk (its inode and when it was made), to find it again wherever
// renames have put it.
struct Thing {
  std::uint64_t inode = 0;
  std::int64_t born_sec = 0;
  std::uint32_t born_nsec = 0;
  friend bool operator==(const Thing&, const Thing&) = default;
};

Thing thing_of(const fs::path& path) {
  struct statx status {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &status), 0) << path;
  return Thing{status.stx_ino, status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
}

// The paths below `folder` (links not followed) that lead to `thing`.
std::vector<fs::path> where_is(const fs::path& folder, const Thing& thing) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (thing_of(it->path()) == thing) found.push_back(it->path());
  }
  return found;
}

// The command a refusal's message ends with, after "run this and import again: ".
std::string command_in(const std::string& message) {
  const std::string_view lead = "run this and import again: ";
  const std::size_t at = message.rfind(lead);
  return at == std::string::npos ? std::string() : message.substr(at + lead.size());
}

class ImportCommand : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ProgramOptions options;

  ImportCommand() {
    options.working_dir = dir.path();
    // The README's demo game, and the same descriptor as a slug for each game id used here.
    auto demo = core::json::parse_value(test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/examples/demo/game.json"));
    EXPECT_TRUE(demo.has_value());
    test::write_file(dir / "demo.json", core::json::write_pretty(*demo));
    for (const auto& [slug, id, name] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"terraria", "terraria", "Terraria"},
                                                                        {"Terraria", "Terraria", "Terraria (capital)"},
                                                                        {"valheim", "valheim", "Valheim"},
                                                                        {"hytale", "hytale", "Hytale"},
                                                                        {"palworld", "palworld", "Palworld"}}) {
      (*demo)["id"] = id;
      (*demo)["name"] = name;
      fs::create_directories(dir / "games" / slug);
      test::write_file(dir / "games" / slug / "game.json", core::json::write_pretty(*demo));
    }
  }

  // Files below the test's folder, their folders made as needed.
  void put(const std::map<std::string, std::string>& files) const {
    for (const auto& [path, bytes] : files) {
      fs::create_directories((dir / path).parent_path());
      test::write_file(dir / path, bytes);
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
      {{"terraria", "--bogus", "--source", "x", "--stage", "y"}, "Unknown argument: --bogus"},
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
  EXPECT_EQ(test::read_file(dir / "S/import.json"),
            test::read_file(std::string(VANTREL_TEST_DATA) + "/cli/castle_import.json"));

  auto text = import({"terraria", "--source", "Castle.wld", "--stage", "T"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Staged Castle.\n  Size: Medium\n  Mode: Expert\n  Seed: 1234567890\n  File: 19.1 MB\n");
  EXPECT_EQ(text.err, "");
}

// Picking the world file itself, as a player finds it in Terraria's Worlds folder.
TEST_F(ImportCommand, APickedTerrariaWorldFileBringsItsBackupAlong) {
  const std::string castle = wld([](WldSpec&) {});
  put({{"Worlds/Castle.wld", castle}, {"Worlds/Castle.wld.bak", "an older Castle"}, {"Worlds/Other.wld.bak", "x"}});
  auto run = import({"terraria", "--source", "Worlds/Castle.wld", "--stage", "S"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::read_file(dir / "S/files/data/Worlds/world.wld"), castle);
  EXPECT_EQ(test::read_file(dir / "S/files/data/Worlds/world.wld.bak"), "an older Castle");
  EXPECT_EQ(test::tree_snapshot(dir / "S/files/data/Worlds").size(), 2u);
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

  // A choice that matches no world is told the ids it could have named.
  auto wrong_case = import({"terraria", "--source", "pick", "--stage", "U", "--world", "worlds/a.wld", "--json"});
  EXPECT_EQ(wrong_case.status, 2);
  EXPECT_EQ(wrong_case.out, refused_line("no_world",
                                         "There is no world \\\"worlds/a.wld\\\" in what you picked. The ids of its "
                                         "worlds, for --world: \\\"Worlds/A.wld\\\", \\\"Worlds/B.wld\\\"."));
  EXPECT_FALSE(fs::exists(dir / "U"));
  auto wrong_text = import({"terraria", "--source", "pick", "--stage", "U", "--world", "Worlds/C.wld"});
  EXPECT_EQ(wrong_text.status, 2);
  EXPECT_EQ(wrong_text.out, "");
  EXPECT_EQ(wrong_text.err,
            "There is no world \"Worlds/C.wld\" in what you picked. The ids of its worlds, for --world: "
            "\"Worlds/A.wld\", \"Worlds/B.wld\".\n");

  // A value beginning with "-" is still the value.
  auto dashed = import({"terraria", "--source", "pick", "--stage", "U", "--world", "-A.wld", "--json"});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_TRUE(
      dashed.out.starts_with(R"({"event":"import-refused","code":"no_world","message":"There is no world \"-A.wld\")"))
      << dashed.out;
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

// An import that runs out of descriptors says so, whenever it does (listing a deep world,
// or copying it, however far it got), and what it made before goes: the staging folder is
// not there after it. Every limit of open files is tried, from one the import hardly starts
// with up to the first it stages the world with.
TEST_F(ImportCommand, RunningOutOfDescriptorsIsToldAsSuchAndTakesBackWhatWasMade) {
  const std::string out_of_descriptors = refused_line(
      "read_failed",
      "Vantrel couldn't open one more file: it reached the limit of files a program may have open at once (ulimit -n "
      "shows it). Raise that limit, or close programs that hold many files open, and try again.");
  std::map<std::string, std::string> universe = {{"universe/worlds/default/config.json", "{}"}};
  for (int branch = 0; branch < 4; ++branch) {
    universe[fmt::format("universe/worlds/default/b{}/l1/near.region", branch)] = "near";
    universe[fmt::format("universe/worlds/default/b{}/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/deep.region", branch)] = "deep";
  }
  put(universe);
  int mid_copy = 0;
  bool staged = false;
  for (rlim_t limit = 4; limit <= 256 && !staged; ++limit) {
    SCOPED_TRACE(limit);
    const std::string stage = fmt::format("S{}", limit);
    supervisor::ChildCommand command;
    command.program = VANTREL_GAME_EXE;
    command.args = {"import", "hytale", "--source", "universe", "--stage", stage, "--json"};
    command.working_dir = dir.path();
    command.stdin_mode = supervisor::Stdio::null;
    test::cap_open_files(command, limit);
    auto run = supervisor::capture_output(std::move(command));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(WIFEXITED(run->wait_status)) << run->wait_status;
    const int status = WEXITSTATUS(run->wait_status);
    if (status == 0) {
      staged = true;
      EXPECT_TRUE(fs::exists(dir / stage / "import.json")) << run->stdout_text;
      continue;
    }
    EXPECT_FALSE(fs::exists(dir / stage)) << run->stdout_text << run->stderr_text;
    // Too few to read the game's descriptor: told by loading it, before any staging.
    if (status == 1) continue;
    EXPECT_EQ(status, 2) << run->stderr_text;
    EXPECT_TRUE(run->stdout_text.ends_with(out_of_descriptors)) << run->stdout_text;
    if (lines_of(run->stdout_text).size() > 2) ++mid_copy;
  }
  EXPECT_TRUE(staged);
  EXPECT_GT(mid_copy, 0);
}

// A world whose backup copy does not fit in 64 KiB, as a folder and as a zip.
class ImportCommandCopyRoom : public ImportCommand {
 protected:
  const std::string unsaved = refused_line("read_failed",
                                           "Vantrel couldn't save a copy of the world on this computer. Check "
                                           "there's free space and try again.");
  ImportCommandCopyRoom() {
    const std::string castle = wld([](WldSpec&) {});
    std::string backup(300000, '\0');
    test::fill_deflatable(7, 0, backup);
    put({{"room/Castle.wld", castle}, {"room/Castle.wld.bak", backup}});
    test::write_zip(dir / "room.zip", std::vector{test::ZipEntry::file("Castle.wld", castle),
                                                  test::ZipEntry::file("Castle.wld.bak", backup)});
  }
};

TEST_F(ImportCommandCopyRoom, ACopyCutShortLeavesTheStagingFolderAsItWas) {
  fs::create_directories(dir / "empty");
  for (const std::string source : {"room", "room.zip"}) {
    for (const std::string stage : {"absent", "empty"}) {
      // bash counts the cap in 1024-byte blocks; SIGXFSZ ignored, the write fails instead.
      auto run = test::run_program(
          "/bin/bash",
          {"-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" import terraria --source \"$1\" --stage \"$2\" --json",
           VANTREL_GAME_EXE, source, stage},
          options);
      EXPECT_EQ(run.status, 2) << source << " into " << stage;
      EXPECT_TRUE(run.out.ends_with(unsaved)) << source << " into " << stage << ": " << run.out;
    }
    EXPECT_FALSE(fs::exists(dir / "absent")) << source;
    EXPECT_TRUE(fs::is_empty(dir / "empty")) << source;
  }
}

TEST_F(ImportCommandCopyRoom, AFullDiskAsksForFreeSpace) {
  // The staging folder lies on a 64 KiB filesystem mounted in user and mount namespaces of
  // the import's own: the mount ends with them, and the machine's disks are never filled.
  // After the import, the small filesystem must be empty again (a rolled back staging): what
  // is left there ends the run with status 9, naming it.
  fs::create_directories(dir / "disk");
  const std::vector<std::string> namespaces = {
      "--user",
      "--map-root-user",
      "--mount",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=64k tmpfs disk && \"$0\" \"$@\"; "
      "status=$?; left=$(ls -A disk); "
      "[ -z \"$left\" ] || { echo \"left: $left\" >&2; exit 9; }; exit $status"};
  std::vector<std::string> probe = namespaces;
  probe.push_back("/bin/true");
  if (test::run_program("/usr/bin/unshare", probe, options).status != 0) {
    GTEST_SKIP() << "This machine lets a test make no user and mount namespace to hold a small filesystem of its "
                    "own, so a full disk cannot be made here without touching the machine's own disks.";
  }
  for (const std::string source : {"room", "room.zip"}) {
    std::vector<std::string> args = namespaces;
    args.insert(args.end(),
                {VANTREL_GAME_EXE, "import", "terraria", "--source", source, "--stage", "disk/S", "--json"});
    auto run = test::run_program("/usr/bin/unshare", args, options);
    EXPECT_EQ(run.status, 2) << source << ": " << run.err;
    EXPECT_TRUE(run.out.ends_with(unsaved)) << source << ": " << run.out;
  }
}

// A finished Valheim save generation of the world folder `folder` (under the test's folder).
std::map<std::string, std::string> valheim_generation(const std::string& folder, int generation,
                                                      const std::function<void(test::FwlSpec&)>& header = {}) {
  test::FwlSpec spec;
  if (header) header(spec);
  return {{fmt::format("{}/_main.{}.fwl2", folder, generation), test::fwl_file(spec)},
          {fmt::format("{}/_main.{}.db2", folder, generation), std::string(500, 'd')},
          {fmt::format("{}/_main.{}.ok", folder, generation), test::valheim_marker()}};
}

TEST_F(ImportCommand, AValheimWorldsLocalZipStagesTheLatestSaveOfItsWorld) {
  std::vector<test::ZipEntry> entries;
  for (int generation : {2, 3}) {
    for (const auto& [path, bytes] : valheim_generation("Camp", generation))
      entries.push_back(test::ZipEntry::file(path, bytes));
  }
  entries.push_back(test::ZipEntry::file("Camp/0_0.chunk", "chunk"));
  entries.push_back(test::ZipEntry::file("Camp/sub/1_1.chunk", "chunk"));
  test::write_zip(dir / "worlds_local.zip", entries);

  auto run = import({"valheim", "--source", "worlds_local.zip", "--stage", "S", "--json"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(lines_of(run.out).back().starts_with(
      "{\"event\":\"import-staged\",\"world\":{\"name\":\"Camp\",\"facts\":[{\"label\":\"Format\",\"value\":"
      "\"Valheim 1.0\"},{\"label\":\"Seed\",\"value\":\"Bonfire\"},"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(",\"settings\":{\"worldName\":\"Camp\"},\"warnings\":[]}\n")) << run.out;
  std::vector<std::string> staged;
  for (const auto& [path, kind] : test::tree_snapshot(dir / "S/files")) {
    if (!kind.starts_with("folder")) staged.push_back(path);
  }
  EXPECT_EQ(staged,
            (std::vector<std::string>{"save/worlds_local/Camp/0_0.chunk", "save/worlds_local/Camp/_main.3.db2",
                                      "save/worlds_local/Camp/_main.3.fwl2", "save/worlds_local/Camp/_main.3.ok",
                                      "save/worlds_local/Camp/sub/1_1.chunk"}));
}

TEST_F(ImportCommand, ValheimPicksAreStagedOrRefusedForWhatTheyHold) {
  const std::string no_world =
      "There is no Valheim world in what you picked. A world is a folder in worlds_local, or a .fwl file with its .db "
      "from before Valheim 1.0.";
  put({{"gamepass/wgs/containers.index", "index"}, {"gamepass/Hero.fch", "hero"}, {"Hero.fch", "hero"}});
  put({{"lone/Old.fwl", test::fwl_file({})}, {"nothing/readme.txt", "no world"}});
  put({{"old/Old.fwl", test::fwl_file({})}, {"old/Old.db", test::valheim_marker(26)}});
  put({{"backup/Camp_backup_20250314-101010.fwl", test::fwl_file({})},
       {"backup/Camp_backup_20250314-101010.db", test::valheim_marker()}});
  put(valheim_generation("newer/Camp", 1, [](test::FwlSpec& s) { s.version = 42; }));
  auto unfinished = valheim_generation("unfinished/Camp", 1);
  unfinished["unfinished/Camp/_main.1.ok"] = "ok";
  put(unfinished);
  auto cased = valheim_generation("cased/Camp", 1);
  cased["cased/Camp/a.chunk"] = "a";
  cased["cased/Camp/A.chunk"] = "A";
  put(cased);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ending;  // of the output
  };
  const std::vector<Case> cases = {
      {{"--source", "gamepass"},
       2,
       refused_line("unsupported_world",
                    "This looks like a Game Pass (Xbox app) save. Valheim keeps those in a container Vantrel can't "
                    "read. Vantrel can import a world from Valheim's worlds_local folder on Steam, or from another "
                    "server's save folder.")},
      {{"--source", "Hero.fch"},
       2,
       refused_line("no_world",
                    "This is a Valheim character, not a world. Characters stay on each player's computer. Pick the "
                    "world's folder in worlds_local instead.")},
      {{"--source", "lone"},
       2,
       refused_line("read_failed",
                    "This world's .db file isn't with its .fwl file, and the .db is the world itself. Pick the folder "
                    "that holds both.")},
      {{"--source", "old"},
       0,
       "{\"label\":\"Format\",\"value\":\"From before Valheim 1.0\"},{\"label\":\"Seed\",\"value\":\"Bonfire\"},{"
       "\"label\":\"Size\",\"value\":\"1 KB\"}]},\"settings\":{\"worldName\":\"Old\"},\"warnings\":[\"This world is "
       "from before Valheim 1.0. The server converts it the first time it starts, which can take several minutes, "
       "and the converted world can't go back to an older Valheim.\"]}\n"},
      {{"--source", "backup"},
       0,
       "{\"label\":\"Backup from\",\"value\":\"2025-03-14\"},{\"label\":\"Seed\",\"value\":\"Bonfire\"},{\"label\":"
       "\"Size\",\"value\":\"1 KB\"}]},\"settings\":{\"worldName\":\"Camp\"},\"warnings\":[\"This world is from "
       "before Valheim 1.0. The server converts it the first time it starts, which can take several minutes, and the "
       "converted world can't go back to an older Valheim.\",\"This is a backup Valheim made on 2025-03-14. Anything "
       "built after that isn't in it.\"]}\n"},
      {{"--source", "newer", "--runtime-version", "1.0.17"},
       2,
       refused_line("too_new",
                    "This world was saved by a newer version of Valheim than this server runs (1.0.17). Choose a "
                    "newer server version, or import an older copy of the world.")},
      {{"--source", "newer"},
       0,
       "\"warnings\":[\"This world was saved by a newer version of Valheim than Vantrel has tested. If the server "
       "won't start, choose the newest server version.\"]}\n"},
      {{"--source", "unfinished"},
       2,
       refused_line("read_failed",
                    "This world's last save didn't finish. Open it in Valheim or on its server, let it save, and pick "
                    "it again.")},
      {{"--source", "cased"},
       2,
       refused_line("unsafe_path", "This world has a file Vantrel cannot place safely inside the server's folder.")},
      {{"--source", "old", "--world", "Camp"},
       2,
       refused_line("no_world",
                    "There is no world \\\"Camp\\\" in what you picked. The ids of its worlds, for --world: "
                    "\\\"Old.fwl\\\".")},
      {{"--source", "nothing"}, 2, refused_line("no_world", no_world)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = {"valheim"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    args.insert(args.end(), {"--stage", "S" + std::to_string(i), "--json"});
    auto run = import(args);
    EXPECT_EQ(run.status, cases[i].status) << cases[i].args[1];
    EXPECT_TRUE(run.out.ends_with(cases[i].ending)) << cases[i].args[1] << ": " << run.out;
    EXPECT_EQ(fs::exists(dir / ("S" + std::to_string(i))), cases[i].status == 0) << cases[i].args[1];
  }
  EXPECT_EQ(test::read_file(dir / "S3/files/save/worlds_local/Old.fwl"), test::read_file(dir / "old/Old.fwl"));
  EXPECT_TRUE(fs::exists(dir / "S4/files/save/worlds_local/Camp.db"));
}

TEST_F(ImportCommand, AHytaleServerFolderStagesItsUniverseWithoutCredentials) {
  put({{"MyServer/universe/worlds/w1/config.json", R"({"Version":4})"},
       {"MyServer/universe/worlds/w1/chunks/0.bin", std::string(3000, 'c')},
       {"MyServer/universe/players/p1.json", "{}"},
       {"MyServer/universe/AUTH.KEY", std::string(100000, 'k')},
       {"MyServer/universe/account.dat", "secret"},
       {"MyServer/universe/x.bak", "old"},
       {"MyServer/config.json", R"({"Defaults":{"World":"w1"}})"},
       {"MyServer/mods/a.jar", "jar"},
       {"MyServer/bans.json", "[]"}});
  auto run = import({"hytale", "--source", "MyServer", "--stage", "S", "--json"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "{\"event\":\"import-staged\",\"world\":{\"name\":\"MyServer\",\"facts\":[{\"label\":\"World\",\"value\":"
      "\"w1\"},{\"label\":\"Players\",\"value\":\"1\"},{\"label\":\"Size\",\"value\":\"3 KB\"}]},\"settings\":{},"
      "\"warnings\":[]}\n"))
      << run.out;
  std::vector<std::string> staged;
  for (const auto& [path, kind] : test::tree_snapshot(dir / "S/files")) {
    if (!kind.starts_with("folder")) staged.push_back(path);
  }
  EXPECT_EQ(staged, (std::vector<std::string>{"bans.json", "mods/a.jar", "universe/players/p1.json",
                                              "universe/worlds/w1/chunks/0.bin", "universe/worlds/w1/config.json"}));
  EXPECT_NE(test::read_file(dir / "S/import.json").find("\"key\": \"Defaults.World\",\n      \"value\": \"w1\""),
            std::string::npos);
}

// A player's world with part of it kept elsewhere: a Hytale universe whose chunks and
// players lie on another disk, a Terraria folder whose world file is a link. What the links
// lead to is staged and counted in the facts; a link that leads nowhere is named.
TEST_F(ImportCommand, LinksInAPickedFolderBringWhatTheyLeadTo) {
  const std::string castle = wld([](WldSpec&) {});
  put({{"my-universe/worlds/orbis/config.json", R"({"Version":4})"},
       {"other-disk/orbis-chunks/0.0.region.bin", std::string(200000, 'c')},
       {"other-disk/players/p1.json", "{}"},
       {"other-disk/Castle.wld", castle}});
  fs::create_symlink(dir / "other-disk/orbis-chunks", dir / "my-universe/worlds/orbis/chunks");
  fs::create_symlink("../other-disk/players", dir / "my-universe/players");
  fs::create_directories(dir / "Worlds");
  fs::create_symlink(dir / "other-disk/Castle.wld", dir / "Worlds/Castle.wld");

  auto universe = import({"hytale", "--source", "my-universe", "--stage", "S"});
  EXPECT_EQ(universe.status, 0) << universe.err;
  EXPECT_EQ(universe.out, "Staged my-universe.\n  World: orbis\n  Players: 1\n  Size: 196 KB\n");
  EXPECT_EQ(test::read_file(dir / "S/files/universe/worlds/orbis/chunks/0.0.region.bin"), std::string(200000, 'c'));
  EXPECT_EQ(test::read_file(dir / "S/files/universe/players/p1.json"), "{}");

  auto worlds = import({"terraria", "--source", "Worlds", "--stage", "T"});
  EXPECT_EQ(worlds.status, 0) << worlds.err;
  EXPECT_TRUE(worlds.out.starts_with("Staged Castle.\n")) << worlds.out;
  EXPECT_EQ(test::read_file(dir / "T/files/data/Worlds/world.wld"), castle);

  fs::rename(dir / "other-disk", dir / "unplugged");
  auto unplugged = import({"hytale", "--source", "my-universe", "--stage", "U", "--json"});
  EXPECT_EQ(unplugged.status, 2);
  EXPECT_EQ(unplugged.out, refused_line("read_failed",
                                        "The link \\\"players\\\" in what you picked leads to something Vantrel "
                                        "can't read (No such file or directory). Check that what it leads to is "
                                        "there (on a disk that is connected, say) and try again."));
  EXPECT_FALSE(fs::exists(dir / "U"));
}

// A staging folder inside the picked world, directly or below a link to the world's data on
// another disk, would put the staged copy into the player's world (and the next import of
// it would find two). It is refused before anything is written; the world imports as
// before into a folder of its own.
TEST_F(ImportCommand, AStagingFolderInsideThePickedWorldIsRefusedAndTheWorldStaysAsItWas) {
  put({{"universe/worlds/orbis/config.json", R"({"Version":4})"},
       {"other-disk/orbis-chunks/0.0.region.bin", std::string(2000, 'c')}});
  fs::create_symlink(dir / "other-disk/orbis-chunks", dir / "universe/worlds/orbis/chunks");
  const auto universe = test::tree_snapshot(dir / "universe");
  const auto other_disk = test::tree_snapshot(dir / "other-disk");
  const std::string advice = "and Vantrel never writes into what it imports from. Choose a staging folder outside it.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"universe/worlds/orbis/chunks/staged",
       "The staging folder lies inside the folder that the link \\\"worlds/orbis/chunks\\\" in what you picked leads "
       "to, " +
           advice},
      {"other-disk/orbis-chunks/staged",
       "The staging folder lies inside the folder that the link \\\"worlds/orbis/chunks\\\" "
       "in what you picked leads to, " +
           advice},
      {"universe/staged", "The staging folder lies inside what you picked, " + advice},
  };
  for (const auto& [stage, message] : cases) {
    auto run = import({"hytale", "--source", "universe", "--stage", stage, "--json"});
    EXPECT_EQ(run.status, 2) << stage;
    EXPECT_EQ(run.out, refused_line("unsafe_path", message)) << stage;
    EXPECT_EQ(test::tree_snapshot(dir / "universe"), universe) << stage;
    EXPECT_EQ(test::tree_snapshot(dir / "other-disk"), other_disk) << stage;
  }
  auto staged = import({"hytale", "--source", "universe", "--stage", "S"});
  EXPECT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(staged.out,
            "Staged universe.\n  World: orbis\n  Players: 0\n  Size: 2 KB\nNote: Nobody has played in this world "
            "yet.\n");
}

// A staging folder that is the picked folder reached another way (a link to it, a way down
// and back up, a folder in it that is not empty, the same folder mounted elsewhere) is a
// staging refused like any other, not a mistaken argument: status 2 and one import-refused
// line, or the message alone on standard error, and the pick stays as it was.
TEST_F(ImportCommand, AStagingFolderThatIsThePickReachedAnotherWayIsARefusal) {
  const std::string castle = wld([](WldSpec&) {});
  put({{"pick/Worlds/Castle.wld", castle}});
  fs::create_symlink(dir / "pick", dir / "to-pick");
  fs::create_directories(dir / "bound");
  const auto pick_before = test::tree_snapshot(dir / "pick");
  const std::string message =
      "The staging folder lies inside what you picked, and Vantrel never writes into what it imports from. Choose a "
      "staging folder outside it.";
  // The same folder mounted a second time, in user and mount namespaces of the import's own.
  const std::vector<std::string> bind_mounted = {"/usr/bin/unshare",
                                                 "--user",
                                                 "--map-root-user",
                                                 "--mount",
                                                 "/bin/sh",
                                                 "-c",
                                                 "mount --bind pick bound && exec \"$0\" \"$@\"",
                                                 VANTREL_GAME_EXE};
  std::vector<std::string> probe = bind_mounted;
  probe.back() = "/bin/true";
  const bool can_bind = test::run_program(probe.front(), {probe.begin() + 1, probe.end()}, options).status == 0;
  struct Case {
    std::string stage;
    std::vector<std::string> before;  // what runs the import
  };
  std::vector<Case> cases = {{"to-pick", {}}, {"pick/Worlds/..", {}}, {"pick", {}}, {"pick/Worlds", {}}};
  if (can_bind) cases.push_back({"bound", bind_mounted});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    for (const bool json : {true, false}) {
      std::vector<std::string> args = {"import", "terraria", "--source", "pick", "--stage", c.stage};
      if (json) args.push_back("--json");
      test::ProgramRun run;
      if (c.before.empty()) {
        run = run_game_program(args, options);
      } else {
        std::vector<std::string> wrapped(c.before.begin() + 1, c.before.end());
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        run = test::run_program(c.before.front(), wrapped, options);
      }
      EXPECT_EQ(run.status, 2) << run.err;
      if (json) {
        EXPECT_EQ(run.out, refused_line("unsafe_path", message));
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, message + "\n");
      }
      EXPECT_EQ(test::tree_snapshot(dir / "pick"), pick_before);
    }
  }
  if (!can_bind) {
    GTEST_SKIP() << "This machine lets a test make no user and mount namespace, so the pick mounted a second time "
                    "was not tried; the other ways to it were.";
  }
}

// Worlds whose files a server wrote as root, and folders this user may not open. Root reads
// everything, so the import runs as the unprivileged user nobody (or as the user running
// the tests, when that is not root).
class ImportCommandUnprivileged : public ImportCommand {
 protected:
  const bool root = ::geteuid() == 0;
  std::vector<std::string> as_user;  // what runs a program as that user

  ImportCommandUnprivileged() {
    fs::permissions(dir.path(), fs::perms(0755));
    if (root) as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  void SetUp() override {
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    if (as_user_run("/bin/sh", {"-c", "test -x \"$0\"", VANTREL_GAME_EXE}).status != 0) {
      GTEST_SKIP() << "the unprivileged user cannot reach this test's folder or the program, so nothing can be "
                      "refused to it";
    }
  }

  // Makes `path` the unprivileged user's own.
  void give(const fs::path& path) const {
    if (root) {
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
  }

  test::ProgramRun as_user_run(const std::string& program, const std::vector<std::string>& args) const {
    if (as_user.empty()) return test::run_program(program, args, options);
    std::vector<std::string> wrapped(as_user.begin() + 1, as_user.end());
    wrapped.push_back(program);
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return test::run_program(as_user.front(), wrapped, options);
  }

  test::ProgramRun import_as_user(std::vector<std::string> args) const {
    args.insert(args.begin(), "import");
    return as_user_run(VANTREL_GAME_EXE, args);
  }

  // Whether the programs that run an import where a watch races it are there.
  static bool can_race() { return ::access("/usr/bin/taskset", X_OK) == 0 && ::access("/usr/bin/chrt", X_OK) == 0; }

  // As import_as_user, with `watch` racing the import.
  test::ProgramRun import_as_user_raced(std::vector<std::string> args, const test::PromptWatch& watch) const {
    std::vector<std::string> command = watch.raced_command();
    command.insert(command.end(), as_user.begin(), as_user.end());
    command.push_back(VANTREL_GAME_EXE);
    command.push_back("import");
    command.insert(command.end(), args.begin(), args.end());
    const std::string program = command.front();
    command.erase(command.begin());
    return test::run_program(program, command, options);
  }

  // What each account may do with each of `paths`, as the kernel answers it ("rwx", "-"
  // where not): uid 4001 (which the tests name in access entries), a member of the group
  // 4002 and any other account (uid 4004), and, with `me`, this user.
  std::string access_by_account(const std::vector<std::string>& paths, bool me = false) const {
    std::string script = "for p in";
    for (const std::string& path : paths) script += " '" + path + "'";
    script +=
        "; do a=; [ -r \"$p\" ] && a=${a}r || a=${a}-; [ -w \"$p\" ] && a=${a}w || a=${a}-; [ -x \"$p\" ] && "
        "a=${a}x || a=${a}-; echo \"$a $p\"; done";
    std::vector<std::pair<int, int>> accounts = {{4001, 4001}, {4003, 4002}, {4004, 4004}};
    if (me) accounts.emplace_back(65534, 65534);
    std::string all;
    for (const auto& [uid, gid] : accounts) {
      const auto run = test::run_program(
          "/usr/bin/setpriv",
          {fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid), "--clear-groups", "/bin/sh", "-c", script},
          options);
      EXPECT_EQ(run.status, 0) << run.err;
      all += fmt::format("uid {}:\n{}", uid, run.out);
    }
    return all;
  }

  // The import event that ends the run's output.
  static nlohmann::json last_event(const test::ProgramRun& run) {
    const auto lines = lines_of(run.out);
    if (lines.empty()) return nullptr;
    return nlohmann::json::parse(lines.back(), nullptr, false);
  }

  // The commands the import gives this user for what another user (root, here) wrote: a
  // file read, a folder looked into (its folders, not its files), a folder passed through,
  // each for this user alone; their own things they open up themselves.
  std::string read_command(const fs::path& path) const {
    return (root ? "sudo setfacl -m u:nobody:r '" : "chmod u+rX '") + path.string() + "'";
  }
  std::string look_command(const fs::path& path) const {
    return root ? "sudo find '" + path.string() +
                      "' -type d -exec sh -c 'for d do [ -n \"$(getfacl -sacp -- \"$d\")\" ] || setfacl -m "
                      "u:nobody:rx -- \"$d\" || exit; done' sh {} +"
                : "chmod u+rX '" + path.string() + "'";
  }
  std::string pass_command(const fs::path& path) const {
    return (root ? "sudo setfacl -m u:nobody:x '" : "chmod u+x '") + path.string() + "'";
  }
  // Runs a command the import gave, sudo being the test itself.
  void run_fix(const std::string& command) const {
    const auto fixed = test::run_program("/bin/sh", {"-c", without_sudo(command)}, options);
    ASSERT_EQ(fixed.status, 0) << command << ": " << fixed.err;
  }
  static std::string without_sudo(std::string command) {
    for (std::size_t at; (at = command.find("sudo ")) != std::string::npos;) command.erase(at, 5);
    return command;
  }

  // A program of this user's racing the import (tests/programs/exchange_loop) until stopped.
  class Racer {
   public:
    explicit Racer(supervisor::ChildProcess child) : child_(std::move(child)) {}
    // Ends it; the swaps it made.
    unsigned long stop() {
      (void)child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
      std::string out;
      char buffer[256];
      for (ssize_t got; (got = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, got);
      (void)child_.handle->wait();
      return std::strtoul(out.c_str(), nullptr, 10);
    }

   private:
    supervisor::ChildProcess child_;
  };
  Racer race(const std::vector<std::string>& args) const {
    supervisor::ChildCommand command;
    std::vector<std::string> line = as_user;
    line.push_back(test::test_program("exchange_loop"));
    line.insert(line.end(), args.begin(), args.end());
    command.program = line.front();
    command.args.assign(line.begin() + 1, line.end());
    command.working_dir = dir.path();
    command.stdin_mode = supervisor::Stdio::null;
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::null;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    return Racer(std::move(*child));
  }

  // Imports as this user, running each command a refusal gives (one that takes sudo as the
  // test itself, else as this user) and importing again, until the world is staged or
  // `rounds` imports have run. Each command must succeed; `check` looks at the disk after
  // each. The commands, in order.
  std::vector<std::string> import_following_commands(const std::vector<std::string>& args, int rounds,
                                                     test::ProgramRun& last,
                                                     const std::function<void()>& check = {}) const {
    std::vector<std::string> commands;
    for (int round = 0; round < rounds; ++round) {
      last = import_as_user(args);
      if (last.status != 2) break;
      const auto refused = nlohmann::json::parse(lines_of(last.out).back(), nullptr, false);
      const std::string command = command_in(refused.value("message", ""));
      EXPECT_FALSE(command.empty()) << last.out;
      if (command.empty()) break;
      commands.push_back(command);
      const auto ran = command.find("sudo ") != std::string::npos
                           ? test::run_program("/bin/sh", {"-c", without_sudo(command)}, options)
                           : as_user_run("/bin/sh", {"-c", command});
      EXPECT_EQ(ran.status, 0) << command << ": " << ran.err;
      if (check) check();
    }
    return commands;
  }
};

// What cannot be read is named, with why and the command that lets the player read it; the
// command does. An entry the world needs refuses the import; a backup copy it is whole
// without is left out with a note, and comes along once it can be read.
TEST_F(ImportCommandUnprivileged, WhatCannotBeReadIsNamedWithTheCommandThatLetsItBeRead) {
  const std::string castle = wld([](WldSpec&) {});
  fs::create_directories(dir / "out");
  give(dir / "out");
  struct Case {
    std::string name;
    std::string source;                        // below the test's folder
    std::map<std::string, std::string> files;  // below the test's folder
    std::string locked;                        // made unreadable: mode 000, or 0644 for a folder
    bool folder_without_search = false;
    bool own = false;     // the unprivileged user's own
    std::string refused;  // what "Vantrel can't read ..." names; empty: staged with a note
  };
  const std::vector<Case> cases = {
      {"a world file",
       "w1",
       {{"w1/Castle.wld", castle}},
       "w1/Castle.wld",
       false,
       false,
       "\"Castle.wld\" in what you picked"},
      {"a folder",
       "w2",
       {{"w2/Worlds/Castle.wld", castle}},
       "w2/Worlds",
       false,
       false,
       "\"Worlds\" in what you picked"},
      {"a folder without search permission",
       "w3",
       {{"w3/Worlds/Castle.wld", castle}},
       "w3/Worlds",
       true,
       false,
       "\"Worlds\" in what you picked"},
      {"the picked world file",
       "w4/Castle.wld",
       {{"w4/Castle.wld", castle}},
       "w4/Castle.wld",
       false,
       false,
       "what you picked"},
      {"the picked folder", "w5", {{"w5/Castle.wld", castle}}, "w5", false, false, "what you picked"},
      {"a world file of the user's own",
       "w6",
       {{"w6/Castle.wld", castle}},
       "w6/Castle.wld",
       false,
       true,
       "\"Castle.wld\" in what you picked"},
      {"a backup beside a picked folder's world",
       "w7",
       {{"w7/Castle.wld", castle}, {"w7/Castle.wld.bak", "an older Castle"}},
       "w7/Castle.wld.bak",
       false,
       false,
       ""},
      {"a backup beside a picked world file",
       "w8/Castle.wld",
       {{"w8/Castle.wld", castle}, {"w8/Castle.wld.bak", "an older Castle"}},
       "w8/Castle.wld.bak",
       false,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.files);
    if (c.own) give(dir / c.locked);
    const bool folder = fs::is_directory(dir / c.locked);
    fs::permissions(dir / c.locked, c.folder_without_search ? fs::perms(0644) : fs::perms::none);
    const std::string command = c.own    ? "chmod u+rX '" + (dir / c.locked).string() + "'"
                                : folder ? look_command(dir / c.locked)
                                         : read_command(dir / c.locked);
    const std::string stage = "out/" + c.locked.substr(0, 2);

    auto first = import_as_user({"terraria", "--source", c.source, "--stage", stage, "--json"});
    const auto lines = lines_of(first.out);
    ASSERT_FALSE(lines.empty()) << first.err;
    auto last = core::json::parse_value(lines.back());
    ASSERT_TRUE(last.has_value()) << lines.back();
    if (!c.refused.empty()) {
      EXPECT_EQ(first.status, 2);
      EXPECT_EQ(lines.size(), 1u) << first.out;
      EXPECT_EQ((*last)["event"].get<std::string>(), "import-refused");
      EXPECT_EQ((*last)["code"].get<std::string>(), "read_failed");
      EXPECT_EQ((*last)["message"].get<std::string>(),
                "Vantrel can't read " + c.refused +
                    ": you don't have permission to. A server that ran as another user may have written it. To let "
                    "yourself read it, run this and import again: " +
                    command);
      EXPECT_FALSE(fs::exists(dir / stage));
    } else {
      EXPECT_EQ(first.status, 0) << first.out;
      EXPECT_EQ((*last)["event"].get<std::string>(), "import-staged");
      const auto& warnings = (*last)["warnings"];
      ASSERT_EQ(warnings.size(), 1u) << lines.back();
      EXPECT_EQ(warnings[0].get<std::string>(),
                "Vantrel left out \"Castle.wld.bak\", which the world doesn't need: you don't have permission to read "
                "it. To bring it along, run this and import again: " +
                    command);
      EXPECT_EQ(test::read_file(dir / stage / "files/data/Worlds/world.wld"), castle);
      EXPECT_FALSE(fs::exists(dir / stage / "files/data/Worlds/world.wld.bak"));
    }

    // The command given lets the player read it (sudo being the test itself).
    const std::string fix = without_sudo(command);
    const auto fixed = c.own ? as_user_run("/bin/sh", {"-c", fix}) : test::run_program("/bin/sh", {"-c", fix}, options);
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    const std::string again = stage + "-again";
    auto second = import_as_user({"terraria", "--source", c.source, "--stage", again});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(test::read_file(dir / again / "files/data/Worlds/world.wld"), castle);
    if (c.files.size() == 2) {
      EXPECT_EQ(test::read_file(dir / again / "files/data/Worlds/world.wld.bak"), "an older Castle");
    }
  }
}

// A staging folder that cannot be listed may hold anything: here it holds what was picked,
// which staging would write into. It is refused before anything is written.
TEST_F(ImportCommandUnprivileged, AStagingFolderThatCannotBeListedIsRefused) {
  const std::string castle = wld([](WldSpec&) {});
  put({{"S/files/Castle.wld", castle}});
  give(dir / "S");
  fs::permissions(dir / "S", fs::perms(0300));
  const auto pick_before = test::tree_snapshot(dir / "S/files");

  auto run = import_as_user({"terraria", "--source", "S/files", "--stage", "S", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(
      run.err,
      "Vantrel can't look inside the staging folder (Permission denied), so it can't tell that it's empty. Choose "
      "a folder you can open, or one that isn't there yet.\n");
  EXPECT_EQ(test::tree_snapshot(dir / "S/files"), pick_before);
}

// A folder the import makes is taken only once it is provably the one it made: the pick
// renamed onto it the moment it is made (the staging folder, a folder above it, `files/` of
// a staging folder that was there, a folder below `files/`) is never written into, however
// often that is tried; the import then stages a whole world beside it, or is refused.
TEST_F(ImportCommandUnprivileged, APickRenamedOntoAFolderTheImportHasJustMadeIsNeverWrittenInto) {
  if (!can_race()) GTEST_SKIP() << "taskset and chrt are not installed";
  const std::string castle = wld([](WldSpec&) {});
  const std::string changed =
      "Something else changed the staging folder while Vantrel was saving the world into it (a folder or file "
      "Vantrel made there was moved, replaced or added to), so Vantrel stopped and took back what it had made. Make "
      "sure no other program uses that folder, and try again.";
  struct Case {
    std::string name;
    std::string stage;  // below the test's folder
    bool stage_there;   // empty, before the import
    // The folders the import makes that the watch waits for, each as (folder below the
    // test's folder, name): the pick is renamed onto the last.
    std::vector<std::pair<std::string, std::string>> made;
  };
  const std::vector<Case> cases = {
      {"the staging folder", "out/S", false, {{"out", "S"}}},
      {"a folder above the staging folder", "out/new/S", false, {{"out", "new"}}},
      {"files/ of a staging folder that was there", "out/S", true, {{"out/S", "files"}}},
      {"a folder below files/", "out/S", true, {{"out/S", "files"}, {"out/S/files", "data"}}},
  };
  constexpr int kTries = 6;
  for (const Case& c : cases) {
    int raced = 0;  // tries in which the rename came the moment the folder was made
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      SCOPED_TRACE(fmt::format("{}, try {}", c.name, attempt));
      fs::remove_all(dir / "out");
      fs::remove_all(dir / "world");
      put({{"world/Castle.wld", castle}});
      give(dir / "world");
      give(dir / "world/Castle.wld");
      fs::create_directories(dir / "out");
      give(dir / "out");
      if (c.stage_there) {
        fs::create_directories(dir / c.stage);
        give(dir / c.stage);
      }
      const auto pick_before = test::tree_snapshot(dir / "world");
      const fs::path onto = dir / c.made.back().first / c.made.back().second;
      std::vector<test::WatchStep> steps;
      for (const auto& [folder, name] : c.made) steps.push_back({dir / folder, name, false, {}});
      bool renamed = false;  // only onto a folder still empty: before the import wrote into it
      steps.back().act = [&] { renamed = ::rename((dir / "world").c_str(), onto.c_str()) == 0; };
      test::ProgramRun run;
      {
        test::PromptWatch watch(std::move(steps));
        run = import_as_user_raced({"terraria", "--source", "world", "--stage", c.stage, "--json"}, watch);
      }
      if (renamed) ++raced;
      // Wherever the pick is now, it holds what it held.
      const fs::path pick = fs::exists(dir / "world") ? dir / "world" : onto;
      EXPECT_EQ(test::tree_snapshot(pick), pick_before) << run.out << run.err;
      if (run.status == 0) {
        EXPECT_EQ(test::read_file(dir / c.stage / "files/data/Worlds/world.wld"), castle);
        EXPECT_TRUE(fs::exists(dir / c.stage / "import.json"));
      } else {
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(run.out.ends_with(refused_line("read_failed", changed))) << run.out;
      }
    }
    EXPECT_GT(raced, 0) << c.name;
  }
}

// A failed import takes away only what it made, where it still stands: a folder of the
// player's moved into the staging folder the moment the import's first file takes its name
// there, in place of the folder the import made (and holding a file of that file's name),
// keeps all of its files when the next file cannot be read and the import is taken back.
// The import's own file, in its folder moved aside, goes.
TEST_F(ImportCommandUnprivileged, AFolderMovedIntoTheStageDuringACopyThatFailsKeepsItsFiles) {
  if (!root) GTEST_SKIP() << "the file the import cannot read must be another user's, which takes root to make";
  if (!can_race()) GTEST_SKIP() << "taskset and chrt are not installed";
  const fs::path chunks = dir / "out/S/files/universe/worlds/default/chunks";
  int raced = 0;  // tries in which the folder was moved in the moment the first file took its name
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    for (const std::string folder : {"out", "universe", "mine"}) fs::remove_all(dir / folder);
    put({{"universe/worlds/default/config.json", "{}"},
         {"universe/worlds/default/chunks/0.region", "the world's first chunks"},
         {"universe/worlds/default/chunks/1.region", "the world's next chunks"},
         {"mine/0.region", "the player's own"},
         {"mine/notes.txt", "the player's notes"}});
    fs::permissions(dir / "universe/worlds/default/chunks/1.region", fs::perms(0600));
    for (const std::string path : {"mine", "mine/0.region", "mine/notes.txt"}) give(dir / path);
    fs::create_directories(dir / "out/S");
    give(dir / "out");
    give(dir / "out/S");
    const auto mine_before = test::tree_snapshot(dir / "mine");
    bool swapped = false;
    std::vector<test::WatchStep> steps = {
        {dir / "out/S", "files", false, {}},
        {dir / "out/S/files", "universe", false, {}},
        {dir / "out/S/files/universe", "worlds", false, {}},
        {dir / "out/S/files/universe/worlds", "default", false, {}},
        {dir / "out/S/files/universe/worlds/default", "chunks", false, {}},
        {chunks, "0.region", false,
         [&] {
           // Both take place before the import is taken back, or neither does.
           swapped = ::rename(chunks.c_str(), (dir / "out/S/files/moved").c_str()) == 0 &&
                     ::rename((dir / "mine").c_str(), chunks.c_str()) == 0;
         }},
    };
    test::ProgramRun run;
    {
      test::PromptWatch watch(std::move(steps));
      run = import_as_user_raced({"hytale", "--source", "universe", "--stage", "out/S", "--json"}, watch);
    }
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with(refused_line(
        "read_failed",
        "Vantrel can't read \\\"worlds/default/chunks/1.region\\\" in what you picked: you don't have permission to. "
        "A server that ran as another user may have written it. To let yourself read it, run this and import again: " +
            read_command(dir / "universe/worlds/default/chunks/1.region"))))
        << run.out;
    if (!swapped) {
      EXPECT_EQ(test::tree_snapshot(fs::exists(dir / "mine") ? dir / "mine" : chunks), mine_before);
      continue;
    }
    ++raced;
    EXPECT_EQ(test::tree_snapshot(chunks), mine_before);
    EXPECT_EQ(test::tree_snapshot(dir / "out/S/files/moved"), (std::map<std::string, std::string>{}));
  }
  EXPECT_GT(raced, 0);
}

// What no importer copies (a server's logs, Terraria's players, Valheim's characters, a
// Palworld world's backups), which servers running as root write, is left out with a note
// naming it when this user may not read it; the world is staged without it.
TEST_F(ImportCommandUnprivileged, FoldersTheWorldDoesNotNeedAreLeftOutWhenTheyCannotBeRead) {
  const std::string castle = wld([](WldSpec&) {});
  struct Case {
    std::string game;
    std::string source;                        // below the test's folder
    std::map<std::string, std::string> files;  // below the source
    std::string locked;                        // below the source: a folder this user may not open
    std::string staged;                        // a file of the staged world, below files/
  };
  std::map<std::string, std::string> valheim = {{"characters/Hero.fch", "hero"}};
  for (auto& [path, bytes] : valheim_generation("worlds_local/Camp", 3)) valheim.emplace(path, bytes);
  const std::vector<Case> cases = {
      {"hytale",
       "server",
       {{"universe/worlds/default/config.json", "{}"}, {"logs/2025-01-01.log", "a root server's log"}},
       "logs",
       "universe/worlds/default/config.json"},
      {"terraria",
       "Terraria",
       {{"Worlds/Castle.wld", castle}, {"Players/Hero.plr", "hero"}},
       "Players",
       "data/Worlds/world.wld"},
      {"valheim", "Valheim", valheim, "characters", "save/worlds_local/Camp/_main.3.fwl2"},
      {"palworld",
       "world",
       {{"Level.sav", "level"},
        {"LevelMeta.sav", "meta"},
        {"Players/00000000000000000000000000000002.sav", "player"},
        {"backup/world/2024.01.01/Level.sav", "old"}},
       "backup",
       "Saved/SaveGames/0/world/Level.sav"},
  };
  fs::create_directories(dir / "out");
  give(dir / "out");
  // Locked whole, or listed but not entered (read without search, as a copy from a
  // Windows disk may come).
  const fs::perms locks[] = {fs::perms::none, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read};
  for (const Case& c : cases) {
    for (const fs::perms lock : locks) {
      SCOPED_TRACE(c.game + (lock == fs::perms::none ? ", locked" : ", listed only"));
      for (const auto& [path, bytes] : c.files) put({{c.source + "/" + path, bytes}});
      fs::permissions(dir / c.source / c.locked, lock);
      const std::string stage = "out/" + c.game + (lock == fs::perms::none ? "" : "-listed");
      auto run = import_as_user({c.game, "--source", c.source, "--stage", stage, "--json"});
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      auto last = last_event(run);
      ASSERT_TRUE(last.is_object()) << run.out;
      EXPECT_EQ(last["event"], "import-staged") << run.out;
      const std::string note =
          "Vantrel left out \"" + c.locked + "\": you don't have permission to read it, and the world doesn't need it.";
      const auto& warnings = last["warnings"];
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), note), warnings.end()) << run.out;
      EXPECT_TRUE(fs::exists(dir / stage / "files" / c.staged)) << run.out;
      for (const auto& [path, kind] : test::tree_snapshot(dir / stage / "files")) {
        EXPECT_EQ(path.find(c.locked), std::string::npos) << path;
      }
      fs::permissions(dir / c.source / c.locked, fs::perms::owner_all);
    }
  }

  // A folder the world needs that cannot be read refuses the import, named with the command
  // that lets this user read it; after it, the import takes it.
  const std::vector<Case> needed = {
      {"hytale",
       "needed-universe",
       {{"worlds/default/config.json", "{}"}, {"players/p1.json", "{}"}},
       "players",
       "universe/players/p1.json"},
      {"palworld",
       "needed-world",
       {{"Level.sav", "level"}, {"LevelMeta.sav", "meta"}, {"Players/00000000000000000000000000000002.sav", "p"}},
       "Players",
       "Saved/SaveGames/0/needed-world/Players/00000000000000000000000000000002.sav"},
  };
  for (const Case& c : needed) {
    SCOPED_TRACE(c.source);
    for (const auto& [path, bytes] : c.files) put({{c.source + "/" + path, bytes}});
    fs::permissions(dir / c.source / c.locked, fs::perms::none);
    const std::string command = look_command(dir / c.source / c.locked);
    auto run = import_as_user({c.game, "--source", c.source, "--stage", "out/" + c.source, "--json"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(last_event(run)["message"],
              "Vantrel can't read \"" + c.locked +
                  "\" in what you picked: you don't have permission to. A server that ran as another user may have "
                  "written it. To let yourself read it, run this and import again: " +
                  command)
        << run.out;
    EXPECT_FALSE(fs::exists(dir / "out" / c.source));
    run_fix(command);
    auto again = import_as_user({c.game, "--source", c.source, "--stage", "out/" + c.source, "--json"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(fs::exists(dir / "out" / c.source / "files" / c.staged)) << again.out;
  }
}

// A world whose files a server wrote as root, readable by root alone, is named whole in one
// run, with one command that lets this user alone read each file of it the import needs
// (its settings, which the importer could not read, among them); once that command has
// run, the next import takes it. Of forty Terraria worlds, the importer asks for the first
// thirty-two, which are named; the next import lists them.
TEST_F(ImportCommandUnprivileged, AWorldOfFilesReadableByRootAloneIsFixedByTheOneCommandPrinted) {
  if (!root) GTEST_SKIP() << "the files must be another user's, which takes root to make";
  const std::string castle = wld([](WldSpec&) {});
  struct Case {
    std::string name;
    std::string game;
    std::string source;                        // below the test's folder
    std::map<std::string, std::string> files;  // below the source, each made readable by root alone
    std::size_t named;                         // the first of them in byte order that the refusal names
    std::string from;                          // where the command starts, below the source
  };
  std::map<std::string, std::string> universe = {{"worlds/default/config.json", "{}"}};
  for (int i = 0; i < 39; ++i) universe[fmt::format("worlds/default/chunks/{}.region", i)] = "chunks";
  std::map<std::string, std::string> worlds;
  for (int i = 0; i < 40; ++i) worlds[fmt::format("W{:02}.wld", i)] = castle;
  std::map<std::string, std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks[fmt::format("worlds/default/chunks/{}.region", i)] = "chunks";
  const std::vector<Case> cases = {
      {"a Hytale universe", "hytale", "universe", universe, 40, "worlds/default"},
      // Its settings are read; the copy meets the first chunk it cannot read.
      {"a Hytale universe's chunks", "hytale", "chunked", chunks, 40, "worlds/default/chunks"},
      {"forty Terraria worlds", "terraria", "Worlds", worlds, 32, ""},
  };
  fs::create_directories(dir / "out");
  give(dir / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    if (c.source == "chunked") put({{"chunked/worlds/default/config.json", "{}"}});
    for (const auto& [path, bytes] : c.files) {
      put({{c.source + "/" + path, bytes}});
      fs::permissions(dir / c.source / path, fs::perms(0600));
      paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    paths.resize(c.named);
    std::string named;
    for (std::size_t i = 0; i < 5; ++i) named += (i > 0 ? ", \"" : "\"") + paths[i] + "\"";
    const fs::path from = dir / c.source / c.from;
    std::string command =
        "cd '" + (c.from.empty() ? dir / c.source : from).string() + "' && sudo setfacl -m u:nobody:r";
    for (const std::string& path : paths) {
      command +=
          " '" + (dir / c.source / path).lexically_relative(c.from.empty() ? dir / c.source : from).string() + "'";
    }

    auto first = import_as_user({c.game, "--source", c.source, "--stage", "out/first-" + c.source, "--json"});
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    auto refused = last_event(first);
    ASSERT_TRUE(refused.is_object()) << first.out;
    EXPECT_EQ(refused["code"], "read_failed");
    EXPECT_EQ(refused["message"], fmt::format("Vantrel can't read {} files in what you picked ({} and {} more): you "
                                              "don't have permission to. A server that ran as another user may have "
                                              "written them. To let yourself read them, run this and import again: {}",
                                              c.named, named, c.named - 5, command));
    run_fix(command);
    auto second = import_as_user({c.game, "--source", c.source, "--stage", "out/second-" + c.source, "--json"});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
  }
}

// Behind a link, what this user may not read is told as a permission problem, with the
// command that lets them read it: a part of the world that is a link to a closed folder
// refuses the import until that command has run; a Terraria world's backup that is a link
// into a closed folder is left out with a note and the command, in a pick of its folder and
// of the world file alike, and comes along once the command has run; one that is a link to
// a closed folder is left out with a note.
TEST_F(ImportCommandUnprivileged, WhatALinkLeadsToThatCannotBeReadIsToldAsAPermissionProblem) {
  const std::string castle = wld([](WldSpec&) {});
  fs::create_directories(dir / "out");
  give(dir / "out");

  put({{"universe/worlds/default/config.json", "{}"}, {"closed/0.region", "chunks"}});
  fs::create_symlink(dir / "closed", dir / "universe/worlds/default/chunks");
  fs::permissions(dir / "closed", fs::perms::none);
  const std::string open_closed = look_command(fs::canonical(dir / "closed"));
  auto part = import_as_user({"hytale", "--source", "universe", "--stage", "out/part", "--json"});
  EXPECT_EQ(part.status, 2) << part.out << part.err;
  EXPECT_EQ(last_event(part)["message"],
            "Vantrel can't read what the link \"worlds/default/chunks\" in what you picked leads to: you don't have "
            "permission to. To let yourself read it, run this and import again: " +
                open_closed);
  EXPECT_FALSE(fs::exists(dir / "out/part"));
  run_fix(open_closed);
  auto part_again = import_as_user({"hytale", "--source", "universe", "--stage", "out/part", "--json"});
  EXPECT_EQ(part_again.status, 0) << part_again.out << part_again.err;
  EXPECT_EQ(test::read_file(dir / "out/part/files/universe/worlds/default/chunks/0.region"), "chunks");

  struct Case {
    std::string name;
    std::string source;  // below the test's folder
    bool to_the_folder;  // the link leads to the closed folder itself, not to a file in it
  };
  const std::vector<Case> cases = {
      {"a link into a closed folder, its folder picked", "w1", false},
      {"a link into a closed folder, the world file picked", "w2/Castle.wld", false},
      {"a link to a closed folder, its folder picked", "w3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.source.substr(0, 2);
    const fs::path closed = dir / (folder + "-closed");
    put({{folder + "/Castle.wld", castle}, {folder + "-closed/Castle.wld.bak", "an older Castle"}});
    fs::create_symlink(c.to_the_folder ? closed : closed / "Castle.wld.bak", dir / folder / "Castle.wld.bak");
    fs::permissions(closed, fs::perms::none);
    const std::string open_it = pass_command(fs::canonical(closed));
    auto run = import_as_user({"terraria", "--source", c.source, "--stage", "out/" + folder, "--json"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto staged = last_event(run);
    ASSERT_TRUE(staged.is_object()) << run.out;
    const std::string note =
        c.to_the_folder
            ? std::string(
                  "Vantrel left out \"Castle.wld.bak\": you don't have permission to read what that link "
                  "leads to, and the world doesn't need it.")
            : "Vantrel left out \"Castle.wld.bak\", which the world doesn't need: you don't have permission to read "
              "it. To bring it along, run this and import again: " +
                  open_it;
    EXPECT_EQ(staged["warnings"], nlohmann::json::array({note})) << run.out;
    EXPECT_EQ(test::read_file(dir / "out" / folder / "files/data/Worlds/world.wld"), castle);
    EXPECT_FALSE(fs::exists(dir / "out" / folder / "files/data/Worlds/world.wld.bak"));
    if (c.to_the_folder) continue;
    run_fix(open_it);
    auto again = import_as_user({"terraria", "--source", c.source, "--stage", "out/" + folder + "-again", "--json"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(test::read_file(dir / "out" / (folder + "-again") / "files/data/Worlds/world.wld.bak"),
              "an older Castle");
  }
}

// The one command an import prints opens what the world needs to this user alone. A
// server's folder of root's files: the world's chunks and players, its credential file
// (which the import leaves out) and its logs (which the world does not need), each read by
// root alone and some by the files' group. After each command printed (the second for the
// files of the folder the first let this user look into), nothing else has changed: every
// owner, and the owner's and other accounts' permissions, are as they were, the credential
// file and the logs have no access entry, and an account in the files' group reads nothing
// it could not before. The import then stages the world without the credential file.
TEST_F(ImportCommandUnprivileged, TheCommandPrintedOpensWhatTheWorldNeedsToThisUserAlone) {
  if (!root) GTEST_SKIP() << "the files must be another user's, which takes root to make";
  constexpr uid_t kGroupMember = 65533;  // an account of the files' group, not this user
  std::map<std::string, std::string> files = {{"srv/config.json", R"({"Defaults":{"World":"default"}})"},
                                              {"srv/universe/worlds/default/config.json", "{}"},
                                              {"srv/universe/auth.enc", "the server's credentials"},
                                              {"srv/universe/players/p1.json", "{}"},
                                              {"srv/logs/latest.log", "a root server's log"}};
  for (int i = 0; i < 10; ++i) files[fmt::format("srv/universe/worlds/default/chunks/{}.region", i)] = "chunks";
  put(files);
  for (const auto& [path, bytes] : files) {
    ASSERT_EQ(::chown((dir / path).c_str(), 0, kGroupMember), 0);
    if (!path.ends_with("config.json")) fs::permissions(dir / path, fs::perms(0600));
  }
  for (const std::string folder : {"srv/universe/players", "srv/logs"}) fs::permissions(dir / folder, fs::perms(0700));
  fs::create_directories(dir / "out");
  give(dir / "out");

  struct Kept {
    uid_t owner;
    gid_t group;
    mode_t owner_and_others;
    bool access_entries;
  };
  const auto kept_of = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    const bool entries = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
    return Kept{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07707), entries};
  };
  std::map<fs::path, Kept> before;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "srv")) before.emplace(entry.path(), kept_of(entry));
  // What the group's member may read, or look into, of all of it.
  const auto readable_by_member = [&] {
    std::string script = "for p in";
    for (const auto& [path, kept] : before) script += " '" + path.string() + "'";
    script +=
        "; do if [ -d \"$p\" ]; then ls \"$p\" >/dev/null 2>&1 && echo \"$p\"; else cat \"$p\" >/dev/null "
        "2>&1 && echo \"$p\"; fi; done";
    return test::run_program("/usr/bin/setpriv",
                             {"--reuid=65533", "--regid=65533", "--init-groups", "/bin/sh", "-c", script}, options)
        .out;
  };
  const std::string member_before = readable_by_member();
  const auto nothing_else_changed = [&] {
    for (const auto& [path, was] : before) {
      const Kept now = kept_of(path);
      EXPECT_EQ(now.owner, was.owner) << path;
      EXPECT_EQ(now.group, was.group) << path;
      EXPECT_EQ(now.owner_and_others, was.owner_and_others) << path;
      if (path.string().find("auth.enc") != std::string::npos || path.string().find("/logs") != std::string::npos) {
        EXPECT_FALSE(now.access_entries) << path;
      }
    }
    EXPECT_EQ(readable_by_member(), member_before);
  };

  test::ProgramRun last;
  const std::vector<std::string> commands = import_following_commands(
      {"hytale", "--source", "srv", "--stage", "out/S", "--json"}, 4, last, nothing_else_changed);
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(commands.size(), 2u) << fmt::format("{}", fmt::join(commands, "\n"));
  for (const std::string& command : commands) {
    EXPECT_EQ(command.find("auth.enc"), std::string::npos) << command;
    EXPECT_EQ(command.find("logs"), std::string::npos) << command;
    EXPECT_EQ(command.find("chmod"), std::string::npos) << command;
  }
  EXPECT_TRUE(fs::exists(dir / "out/S/files/universe/worlds/default/chunks/9.region"));
  EXPECT_TRUE(fs::exists(dir / "out/S/files/universe/players/p1.json"));
  EXPECT_FALSE(fs::exists(dir / "out/S/files/universe/auth.enc"));
}

// Where the world's files and folders carry access lists, the commands printed open them to
// this user and change nothing any other account can do. A server's folder kept with access
// lists, its files root's in the group 4002: its chunks' folder gives uid 4001 and the
// files' group read and write by default, and the server wrote its chunks 0600, so those
// entries are masked (only root reads a chunk); its players' folder and their files, a
// folder below it and the server's credential file and logs carry masked entries too,
// another folder below the players' has none, and a third has default entries alone (its
// files masked ones). After each command printed, every path's access for uid 4001, for a
// member of the group 4002 and for any other account, as the kernel checks it, is what it
// was; the import then stages the world. The test below runs it again in a mount namespace
// of its own, the server's folder on a tmpfs.
TEST_F(ImportCommandUnprivileged, TheCommandPrintedChangesNoOtherAccountsAccessWhereFilesCarryAccessLists) {
  if (!root) GTEST_SKIP() << "the files must be another user's, which takes root to make";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  fs::create_directories(dir / "srv");
  if (std::getenv("VANTREL_TEST_MOUNT_NAMESPACE") != nullptr) {
    ASSERT_EQ(::mount("tmpfs", (dir / "srv").c_str(), "tmpfs", 0, "mode=0755,size=16m"), 0) << std::strerror(errno);
  }
  if (test::run_program("/usr/bin/setfacl", {"-m", "u:4001:r", (dir / "srv").string()}, options).status != 0 ||
      test::run_program("/usr/bin/setfacl", {"-b", (dir / "srv").string()}, options).status != 0) {
    GTEST_SKIP() << "the test's folder lies on a filesystem without access lists";
  }
  const auto setfacl = [&](const std::vector<std::string>& args) {
    const auto set = test::run_program("/usr/bin/setfacl", args, options);
    ASSERT_EQ(set.status, 0) << set.err;
  };
  // Made as a server that runs as root in the group 4002 makes its files: with the folder's
  // default entries, and its own mode.
  const auto create = [&](const std::string& path, mode_t mode, const std::string& bytes) {
    fs::create_directories((dir / path).parent_path());
    supervisor::unique_fd file(::open((dir / path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchown(file.get(), 0, 4002), 0);
    ASSERT_EQ(::fchmod(file.get(), mode), 0);
  };
  const auto folder = [&](const std::string& path, const std::string& entries) {
    fs::create_directories(dir / path);
    ASSERT_EQ(::chown((dir / path).c_str(), 0, 4002), 0);
    if (!entries.empty()) setfacl({"-m", entries, (dir / path).string()});
    // The server's own mode, which masks the entries.
    fs::permissions(dir / path, fs::perms(0700));
  };
  create("srv/config.json", 0644, R"({"Defaults":{"World":"default"}})");
  create("srv/universe/worlds/default/config.json", 0644, "{}");
  fs::create_directories(dir / "srv/universe/worlds/default/chunks");
  ASSERT_EQ(::chown((dir / "srv/universe/worlds/default/chunks").c_str(), 0, 4002), 0);
  setfacl({"-d", "-m", "u:4001:rw,g::rw", (dir / "srv/universe/worlds/default/chunks").string()});
  for (int i = 0; i < 3; ++i) create(fmt::format("srv/universe/worlds/default/chunks/r.{}.bin", i), 0600, "chunks");
  folder("srv/universe/players", "u:4001:rwx,g::rwx");
  setfacl({"-d", "-m", "u:4001:rw,g::rw", (dir / "srv/universe/players").string()});
  create("srv/universe/players/p1.json", 0600, "{}");
  folder("srv/universe/players/kept", "u:4001:rwx");
  create("srv/universe/players/kept/p2.json", 0600, "{}");
  folder("srv/universe/players/old", "");
  setfacl({"-b", (dir / "srv/universe/players/old").string()});
  create("srv/universe/players/old/p0.json", 0600, "{}");
  // Default entries alone: its own access is its mode's, and what is made in it gets masked
  // entries.
  folder("srv/universe/players/inherit", "");
  setfacl({"-b", (dir / "srv/universe/players/inherit").string()});
  setfacl({"-d", "-m", "u:4001:rw,g::rw", (dir / "srv/universe/players/inherit").string()});
  create("srv/universe/players/inherit/p3.json", 0600, "{}");
  create("srv/universe/auth.enc", 0600, "the server's credentials");
  setfacl({"-m", "u:4001:rw,g::rw", (dir / "srv/universe/auth.enc").string()});
  fs::permissions(dir / "srv/universe/auth.enc", fs::perms(0600));
  folder("srv/logs", "u:4001:rwx");
  create("srv/logs/latest.log", 0600, "a root server's log");
  fs::create_directories(dir / "out");
  give(dir / "out");

  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "srv")) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  const auto access_of = [&] { return access_by_account(paths); };
  const std::string before = access_of();
  // The masks hold: before any command, uid 4001 reads no chunk.
  EXPECT_NE(before.find("--- " + (dir / "srv/universe/worlds/default/chunks/r.0.bin").string()), std::string::npos)
      << before;

  test::ProgramRun last;
  const std::vector<std::string> commands = import_following_commands(
      {"hytale", "--source", "srv", "--stage", "out/S", "--json"}, 5, last, [&] { EXPECT_EQ(access_of(), before); });
  EXPECT_EQ(last.status, 0) << last.out << last.err << fmt::format("{}", fmt::join(commands, "\n"));
  for (const std::string& command : commands) {
    EXPECT_EQ(command.find("auth.enc"), std::string::npos) << command;
    EXPECT_EQ(command.find("logs"), std::string::npos) << command;
  }
  for (const std::string staged : {"worlds/default/chunks/r.2.bin", "players/p1.json", "players/kept/p2.json",
                                   "players/old/p0.json", "players/inherit/p3.json"}) {
    EXPECT_TRUE(fs::exists(dir / "out/S/files/universe" / staged)) << staged;
  }
  if (std::getenv("VANTREL_TEST_MOUNT_NAMESPACE") != nullptr) {
    EXPECT_EQ(::umount2((dir / "srv").c_str(), MNT_DETACH), 0);
  }
}

TEST_F(ImportCommandUnprivileged, TheCommandPrintedChangesNoOtherAccountsAccessOnATmpfsEither) {
  if (!root) GTEST_SKIP() << "the files must be another user's, which takes root to make";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  test::ProgramOptions inside = options;
  inside.env_changes["VANTREL_TEST_MOUNT_NAMESPACE"] = "1";
  const auto run =
      test::run_program("/usr/bin/unshare",
                        {"--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                         "--gtest_filter=ImportCommandUnprivileged."
                         "TheCommandPrintedChangesNoOtherAccountsAccessWhereFilesCarryAccessLists"},
                        inside);
  if (run.out.find("[  SKIPPED ]") != std::string::npos || run.out.find("[==========]") == std::string::npos) {
    GTEST_SKIP() << "no mount namespace with a tmpfs could be made here: " << run.out << run.err;
  }
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Where what this user may not read lies on a filesystem that keeps no access lists (a
// ramfs, mounted in a mount namespace of the test's own), no access entry can open it to
// them alone: the command printed makes a copy of the pick that is theirs alone, closed to
// every other account, and they import the copy. Nothing of the pick changes for any
// account, this user included. Run by the test below, in that namespace.
TEST_F(ImportCommandUnprivileged, DISABLED_OnAFilesystemWithoutAccessListsTheCommandMakesACopyOfTheirOwn) {
  if (std::getenv("VANTREL_TEST_MOUNT_NAMESPACE") == nullptr) GTEST_SKIP() << "run in a mount namespace only";
  const fs::path ram = dir / "ram";
  fs::create_directories(ram);
  ASSERT_EQ(::mount("ramfs", ram.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
  fs::permissions(ram, fs::perms(0755));
  put({{"ram/universe/worlds/default/config.json", "{}"},
       {"ram/universe/worlds/default/chunks/0.region", "chunks"},
       {"ram/universe/players/p1.json", "{}"}});
  fs::permissions(ram / "universe/worlds/default/chunks/0.region", fs::perms(0600));
  fs::permissions(ram / "universe/players", fs::perms(0700));
  ASSERT_EQ(test::run_program("/usr/bin/setfacl", {"-m", "u:4001:r", (ram / "universe").string()}, options).status == 0,
            false)
      << "ramfs keeps access lists";
  fs::create_directories(dir / "out");
  give(dir / "out");
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(ram)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  const std::string before = access_by_account(paths, true);

  // Run from a folder of theirs, where the copy goes.
  test::ProgramOptions theirs = options;
  theirs.working_dir = dir / "out";
  const std::vector<std::string> import_line = {"/usr/bin/setpriv",
                                                "--reuid=65534",
                                                "--regid=65534",
                                                "--clear-groups",
                                                VANTREL_GAME_EXE,
                                                "import",
                                                (dir / "games/hytale/game.json").string(),
                                                "--source"};
  const auto import_of = [&](const std::string& source, const std::string& stage) {
    std::vector<std::string> args(import_line.begin() + 1, import_line.end());
    args.insert(args.end(), {source, "--stage", stage, "--json"});
    return test::run_program(import_line.front(), args, theirs);
  };
  const auto first = import_of((ram / "universe").string(), "S");
  EXPECT_EQ(first.status, 2) << first.out << first.err;
  const std::string message = last_event(first).value("message", "");
  const fs::path copy = dir / "out/universe-copy";
  const std::string lead = "and import the copy, \"" + copy.string() + "\", instead: ";
  const std::size_t at = message.find(lead);
  ASSERT_NE(at, std::string::npos) << message;
  const std::string command = message.substr(at + lead.size());
  // sudo as the test itself; everything else as this user.
  const std::string shell =
      "me() { /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; }; mkdir() { me /bin/mkdir "
      "\"$@\"; }; tar() { me /usr/bin/tar \"$@\"; }; sudo() { command \"$@\"; }; " +
      command;
  const auto ran = test::run_program("/bin/sh", {"-c", shell}, theirs);
  ASSERT_EQ(ran.status, 0) << command << ": " << ran.err;

  EXPECT_EQ(access_by_account(paths, true), before);
  std::vector<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u) << entry.path();
    copied.push_back(entry.path().string());
  }
  struct stat top {};
  ASSERT_EQ(::stat(copy.c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, 65534u);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  // No other account reaches anything in it.
  copied.push_back(copy.string());
  for (const std::string& line : lines_of(access_by_account(copied))) {
    if (!line.starts_with("uid ")) {
      EXPECT_TRUE(line.starts_with("--- ")) << line;
    }
  }
  const auto again = import_of(copy.string(), "S");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(test::read_file(dir / "out/S/files/universe/worlds/default/chunks/0.region"), "chunks");
  EXPECT_TRUE(fs::exists(dir / "out/S/files/universe/players/p1.json"));
  fs::remove_all(ram / "universe");
  EXPECT_EQ(::umount(ram.c_str()), 0);
}

TEST_F(ImportCommandUnprivileged, OnAFilesystemWithoutAccessListsTheCommandMakesACopyOfTheirOwn) {
  if (!root) GTEST_SKIP() << "the files must be another user's, which takes root to make";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  test::ProgramOptions inside = options;
  inside.env_changes["VANTREL_TEST_MOUNT_NAMESPACE"] = "1";
  const auto run = test::run_program("/usr/bin/unshare",
                                     {"--mount", "--propagation", "private",
                                      fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=ImportCommandUnprivileged.DISABLED_"
                                      "OnAFilesystemWithoutAccessListsTheCommandMakesACopyOfTheirOwn"},
                                     inside);
  if (run.out.find("[  SKIPPED ]") != std::string::npos || run.out.find("[==========]") == std::string::npos) {
    GTEST_SKIP() << "no mount namespace with a ramfs could be made here: " << run.out << run.err;
  }
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Each command printed works for the person it is given to, and the next import goes on: a
// folder of their own at mode 000 holding root's files gets the command that lets them
// look into it themselves, then the one that lets them read root's files; a picked link to
// a world behind a folder they may not go through is named as a link, with the command that
// lets them through.
TEST_F(ImportCommandUnprivileged, EachCommandPrintedWorksAndTheNextImportGoesOn) {
  if (!root) GTEST_SKIP() << "the files must be another user's, which takes root to make";
  const std::string castle = wld([](WldSpec&) {});
  struct Case {
    std::string name;
    std::string source;  // below the test's folder
    std::function<void()> make;
    std::string first_message;  // the first refusal's message, up to its command
    std::size_t commands;
  };
  const std::vector<Case> cases = {
      {"their own folder at mode 000 holding root's files", "mine",
       [&] {
         put({{"mine/Castle.wld", castle}});
         fs::permissions(dir / "mine/Castle.wld", fs::perms(0600));
         give(dir / "mine");
         fs::permissions(dir / "mine", fs::perms::none);
       },
       "Vantrel can't read what you picked: you don't have permission to. A server that ran as another user may "
       "have written it. To let yourself read it, run this and import again: ",
       2},
      {"a picked link to a world behind a closed folder", "to-world",
       [&] {
         put({{"closed/world/Castle.wld", castle}});
         fs::permissions(dir / "closed", fs::perms(0700));
         fs::create_symlink(dir / "closed/world", dir / "to-world");
       },
       "Vantrel can't reach what the link you picked leads to: you don't have permission to go through the folder \"" +
           (dir / "closed").string() + "\" on the way. To let yourself reach it, run this and import again: ",
       1},
  };
  fs::create_directories(dir / "out");
  give(dir / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto first = import_as_user({"terraria", "--source", c.source, "--stage", "out/" + c.source, "--json"});
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    EXPECT_TRUE(last_event(first).value("message", "").starts_with(c.first_message)) << first.out;
    test::ProgramRun last;
    const auto commands =
        import_following_commands({"terraria", "--source", c.source, "--stage", "out/" + c.source, "--json"}, 3, last);
    EXPECT_EQ(commands.size(), c.commands) << fmt::format("{}", fmt::join(commands, "\n"));
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(test::read_file(dir / "out" / c.source / "files/data/Worlds/world.wld"), castle);
  }
}

// A failed import takes away only what is provably its own at the moment it takes it away:
// a program of the player's swapping their file and their empty folder with the names the
// import's roll-back removes (a chunk of the world and the chunks' folder), again and again,
// never has either removed.
TEST_F(ImportCommandUnprivileged, ARollBackRacedBySwapsOntoItsNamesRemovesNothingOfThePlayers) {
  if (!root) GTEST_SKIP() << "the file the import cannot read must be another user's, which takes root to make";
  std::map<std::string, std::string> universe = {{"universe/worlds/default/config.json", "{}"},
                                                 {"universe/worlds/default/zz.region", "the last chunks"}};
  for (int i = 0; i < 40; ++i) universe[fmt::format("universe/worlds/default/chunks/{:02}.region", i)] = "chunks";
  put(universe);
  // The last to be copied: the import fails there and takes back all it made.
  fs::permissions(dir / "universe/worlds/default/zz.region", fs::perms(0600));
  fs::create_directories(dir / "out");
  give(dir / "out");
  const fs::path chunks = dir / "out/S/files/universe/worlds/default/chunks";
  unsigned long swaps = 0;
  for (int attempt = 1; attempt <= 30; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove_all(dir / "out/S");
    fs::remove_all(dir / "mine");
    put({{"mine/notes.txt", "the player's notes"}});
    fs::create_directories(dir / "mine/empty");
    for (const std::string path : {"mine", "mine/notes.txt", "mine/empty"}) give(dir / path);
    const Thing notes = thing_of(dir / "mine/notes.txt");
    const Thing empty = thing_of(dir / "mine/empty");
    Racer racer = race({"pairs", (dir / "mine/notes.txt").string(), (chunks / "07.region").string(),
                        (dir / "mine/empty").string(), chunks.string()});
    const auto run = import_as_user({"hytale", "--source", "universe", "--stage", "out/S", "--json"});
    swaps += racer.stop();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    const auto notes_now = where_is(dir.path(), notes);
    ASSERT_EQ(notes_now.size(), 1u) << "the player's file was removed";
    EXPECT_EQ(test::read_file(notes_now.front()), "the player's notes");
    EXPECT_EQ(where_is(dir.path(), empty).size(), 1u) << "the player's folder was removed";
  }
  EXPECT_GT(swaps, 0u);
}

// What is named import.json when an import ends with the world staged is the record it
// wrote: programs of the player's swapping their file, again and again, with the name a
// record written beside and renamed into place would have (named after the import's
// process), and with every other name the import makes beside files/, never have it taken
// as the record, nor removed.
TEST_F(ImportCommandUnprivileged, ARecordRacedBySwapsOntoTheNamesBesideItIsTheRecordWritten) {
  put({{"universe/worlds/default/config.json", "{}"}, {"universe/worlds/default/chunks/0.region", "chunks"}});
  fs::create_directories(dir / "out");
  give(dir / "out");
  int staged = 0;
  for (int attempt = 1; attempt <= 30; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove_all(dir / "out/S");
    fs::remove_all(dir / "mine");
    fs::create_directories(dir / "out/S");
    give(dir / "out/S");
    put({{"mine/notes.txt", "the player's notes"}, {"mine/other.txt", "the player's other notes"}});
    for (const std::string path : {"mine", "mine/notes.txt", "mine/other.txt"}) give(dir / path);
    const Thing notes = thing_of(dir / "mine/notes.txt");
    const Thing other = thing_of(dir / "mine/other.txt");
    supervisor::ChildCommand command;
    std::vector<std::string> line = as_user;
    line.insert(line.end(),
                {VANTREL_GAME_EXE, "import", "hytale", "--source", "universe", "--stage", "out/S", "--json"});
    command.program = line.front();
    command.args.assign(line.begin() + 1, line.end());
    command.working_dir = dir.path();
    command.stdin_mode = supervisor::Stdio::null;
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::null;
    auto import = supervisor::spawn_child(std::move(command));
    ASSERT_TRUE(import.has_value());
    const std::string named_temporary =
        (dir / fmt::format("out/S/.import.json.{}.tmp", import->handle->pid())).string();
    Racer by_name = race({"pairs", (dir / "mine/notes.txt").string(), named_temporary});
    Racer by_listing = race({"entries", (dir / "out/S").string(), (dir / "mine/other.txt").string()});
    test::LineReader reader(import->stdout_pipe.get());
    std::string last;
    while (auto read = reader.next()) last = *read;
    const auto status = import->handle->wait();
    (void)by_name.stop();
    (void)by_listing.stop();
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
    if (WEXITSTATUS(*status) == 0) {
      ++staged;
      const auto record = supervisor::world_import::read_staged_record(test::read_file(dir / "out/S/import.json"));
      ASSERT_TRUE(record.has_value()) << "import.json is not the record: "
                                      << test::read_file(dir / "out/S/import.json");
      EXPECT_EQ(record->game, "hytale");
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 2) << last;
    }
    for (const auto& [thing, text] : {std::pair{notes, "the player's notes"}, {other, "the player's other notes"}}) {
      const auto now = where_is(dir.path(), thing);
      ASSERT_EQ(now.size(), 1u) << "the player's file was removed";
      EXPECT_EQ(test::read_file(now.front()), text);
    }
  }
  EXPECT_GT(staged, 0);
}

// Staging costs what a copy costs: a world of a hundred folders (two chunk files in each, at
// two depths) is put on the disk with one flush of its filesystem, the record's bytes with
// it, and each folder is opened once for each step, not once for each file below it: looked
// into (a descriptor to find its names in and one to read them through), read from as its
// files are copied, and its copy made and filled. Seen in the system calls the import makes
// (strace).
TEST_F(ImportCommand, StagingFlushesOnceAndOpensEachFolderOnceForEachStep) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::map<std::string, std::string> universe = {{"universe/worlds/default/config.json", "{}"}};
  int folders = 3;  // worlds, default, chunks
  for (int i = 0; i < 50; ++i) {
    for (const std::string region : {"a", "b"}) {
      universe[fmt::format("universe/worlds/default/chunks/{}/{}.region", i, region)] = "chunks";
      universe[fmt::format("universe/worlds/default/chunks/{}/deeper/{}.region", i, region)] = "chunks";
    }
    folders += 2;
  }
  put(universe);
  const fs::path trace = dir / "import.trace";
  // A leak check cannot run under a tracer.
  test::ProgramOptions traced = options;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  traced.env_changes["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
  auto run =
      test::run_program("/usr/bin/strace",
                        {"-f", "-qq", "-e", "trace=openat,open,sync,syncfs,fsync,fdatasync", "-o", trace.string(),
                         VANTREL_GAME_EXE, "import", "hytale", "--source", "universe", "--stage", "S", "--json"},
                        traced);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(fs::exists(dir / "S/files/universe/worlds/default/chunks/49/deeper/b.region"));
  int flushes = 0;
  int folders_opened = 0;
  std::istringstream lines(test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sync") != std::string::npos && line.find("open") == std::string::npos) ++flushes;
    if (line.find("open") != std::string::npos && line.find("O_DIRECTORY") != std::string::npos) ++folders_opened;
  }
  EXPECT_EQ(flushes, 1) << test::read_file(trace);
  EXPECT_LE(folders_opened, 4 * folders + 40) << folders << " folders";
}

// What a pick leaves out is named: a link to a pipe or a socket among a world's chunks, and a
// folder too deep to list, in the staged world's notes; a world file that is a link to a
// pipe in the refusal that finds no world. Staging never opens a pipe.
TEST_F(ImportCommand, WhatAPickLeavesOutIsNamed) {
  put({{"universe/worlds/orbis/config.json", R"({"Version":4})"},
       {"universe/worlds/orbis/chunks/0.0.region.bin", std::string(2000, 'c')}});
  test::PlantedFifo fifo(dir / "pipe");
  test::PlantedSocket socket(dir / "sock");
  fs::create_symlink(fifo.path(), dir / "universe/worlds/orbis/chunks/0.1.region.bin");
  fs::create_symlink(socket.path(), dir / "universe/worlds/orbis/chunks/0.2.region.bin");
  std::string deep = "worlds/orbis/chunks";
  for (int level = 4; level <= 17; ++level) deep += "/" + std::to_string(level);
  fs::create_directories(dir / "universe" / deep);
  test::write_file(dir / "universe" / deep / "deep.bin", "deep");

  test::ProgramRun run;
  ASSERT_TRUE(fifo.ends_by_itself([&] { run = import({"hytale", "--source", "universe", "--stage", "S", "--json"}); }));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "\"warnings\":[\"Nobody has played in this world yet.\",\"Vantrel left out 2 entries that are neither files nor "
      "folders (the first is "
      "\\\"worlds/orbis/chunks/0.1.region.bin\\\", a link to a named pipe): only files and folders are copied.\","
      "\"Vantrel left out the folder \\\"" +
      deep + "\\\": it lies more than 16 folders below what you picked. Pick a folder nearer to the world.\"]}\n"))
      << run.out;
  EXPECT_EQ(test::read_file(dir / "S/files/universe/worlds/orbis/chunks/0.0.region.bin"), std::string(2000, 'c'));

  fs::create_directories(dir / "Worlds");
  fs::create_symlink(fifo.path(), dir / "Worlds/Castle.wld");
  ASSERT_TRUE(fifo.ends_by_itself([&] { run = import({"terraria", "--source", "Worlds", "--stage", "T"}); }));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "There is no Terraria world (.wld file) in what you picked. Vantrel left out \"Castle.wld\", which is a "
            "link to a named pipe: only files and folders are copied.\n");
  EXPECT_FALSE(fs::exists(dir / "T"));
}

// A world file's backup that is a link comes along with the world file picked alone, as it
// does with a pick of their folder.
TEST_F(ImportCommand, APickedWorldFileBringsALinkedBackupAlongAsItsFolderDoes) {
  const std::string castle = wld([](WldSpec&) {});
  put({{"Worlds/Castle.wld", castle}, {"backups/Castle.wld.bak", "an older Castle"}});
  fs::create_symlink("../backups/Castle.wld.bak", dir / "Worlds/Castle.wld.bak");
  for (const std::string source : {"Worlds/Castle.wld", "Worlds"}) {
    SCOPED_TRACE(source);
    const std::string stage = source == "Worlds" ? "from-folder" : "from-file";
    auto run = import({"terraria", "--source", source, "--stage", stage});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(dir / stage / "files/data/Worlds/world.wld"), castle);
    EXPECT_EQ(test::read_file(dir / stage / "files/data/Worlds/world.wld.bak"), "an older Castle");
  }
}

// A region file kept sparse on another disk (a gibibyte long, a few bytes written) is staged
// as long and as small on disk as it is.
TEST_F(ImportCommand, ASparseFileReachedThroughALinkIsStagedWithItsHoles) {
  constexpr off_t kGibibyte = 1024 * 1024 * 1024;
  put({{"universe/worlds/orbis/config.json", R"({"Version":4})"}});
  fs::create_directories(dir / "other-disk/orbis-chunks");
  const fs::path region = dir / "other-disk/orbis-chunks/0.0.region.bin";
  {
    supervisor::unique_fd fd(::open(region.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::pwrite(fd.get(), "header", 6, 0), 6);
    ASSERT_EQ(::pwrite(fd.get(), "chunk", 5, kGibibyte / 3), 5);
    ASSERT_EQ(::ftruncate(fd.get(), kGibibyte), 0);
  }
  fs::create_symlink(dir / "other-disk/orbis-chunks", dir / "universe/worlds/orbis/chunks");

  auto run = import({"hytale", "--source", "universe", "--stage", "S"});
  EXPECT_EQ(run.status, 0) << run.err;
  const fs::path staged = dir / "S/files/universe/worlds/orbis/chunks/0.0.region.bin";
  struct stat picked {};
  struct stat copy {};
  ASSERT_EQ(::stat(region.c_str(), &picked), 0);
  ASSERT_EQ(::stat(staged.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, kGibibyte);
  EXPECT_LE(copy.st_blocks, picked.st_blocks + 16) << "512-byte blocks on disk";
  supervisor::unique_fd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  char bytes[6] = {};
  EXPECT_EQ(::pread(fd.get(), bytes, 6, 0), 6);
  EXPECT_EQ(std::string(bytes, 6), "header");
  EXPECT_EQ(::pread(fd.get(), bytes, 5, kGibibyte / 3), 5);
  EXPECT_EQ(std::string(bytes, 5), "chunk");
}

TEST_F(ImportCommand, HytalePicksWithSeveralOrNoUniverses) {
  put({{"Saves/A/universe/worlds/one/config.json", "{}"},
       {"Saves/B/universe/worlds/two/config.json", "{}"},
       {"Saves/B/universe/players/p.json", "{}"},
       {"Saves/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/worlds/w1/config.json", "{}"},
       {"Saves/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/worlds/w2/config.json", "{}"},
       {"capital/Worlds/w/config.json", "{}"}});
  auto offered = import({"hytale", "--source", "Saves", "--stage", "S", "--json"});
  EXPECT_EQ(offered.status, 0);
  EXPECT_EQ(offered.out,
            "{\"event\":\"import-candidates\",\"candidates\":["
            "{\"id\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"label\":\"w1, w2\",\"detail\":\"0 players\","
            "\"sizeBytes\":4},"
            "{\"id\":\"B/universe\",\"label\":\"B\",\"detail\":\"1 player\",\"sizeBytes\":4},"
            "{\"id\":\"A/universe\",\"label\":\"A\",\"detail\":\"0 players\",\"sizeBytes\":2}]}\n");
  auto capital = import({"hytale", "--source", "capital", "--stage", "S", "--json"});
  EXPECT_EQ(capital.status, 2);
  EXPECT_EQ(capital.out, refused_line("no_world", "This universe has no world in it."));
}

TEST_F(ImportCommand, APalworldDedicatedServerStagesItsWorldUnderItsId) {
  const std::string root = "server/Pal/Saved/SaveGames/0/0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  put({{root + "/Level.sav", "level"},
       {root + "/LevelMeta.sav", "meta"},
       {root + "/WorldOption.sav", "options"},
       {root + "/Players/00000000000000000000000000000002.sav", "player"},
       {root + "/backup/world/2024.01.01/Level.sav", "old"},
       {root + "/backup/world/2024.01.01/LevelMeta.sav", "old"},
       {"server/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", "[windows]"},
       {"server/Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", "[linux]"}});
  auto run = import({"palworld", "--source", "server", "--stage", "S", "--json"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      "\"warnings\":[\"The world's own settings file (WorldOption.sav) was left out so this server's settings apply. "
      "Players choose a respawn point again.\",\"There was more than one PalWorldSettings.ini; the one in "
      "Pal/Saved/Config/WindowsServer was used.\"]}\n"))
      << run.out;
  std::vector<std::string> staged;
  for (const auto& [path, kind] : test::tree_snapshot(dir / "S/files")) {
    if (!kind.starts_with("folder")) staged.push_back(path);
  }
  EXPECT_EQ(staged, (std::vector<std::string>{
                        "Saved/Config/LinuxServer/PalWorldSettings.ini",
                        "Saved/Config/WindowsServer/PalWorldSettings.ini",
                        "Saved/SaveGames/0/0A1B2C3D4E5F60718293A4B5C6D7E8F9/Level.sav",
                        "Saved/SaveGames/0/0A1B2C3D4E5F60718293A4B5C6D7E8F9/LevelMeta.sav",
                        "Saved/SaveGames/0/0A1B2C3D4E5F60718293A4B5C6D7E8F9/Players/"
                        "00000000000000000000000000000002.sav",
                    }));
  EXPECT_EQ(test::read_file(dir / "S/files/Saved/Config/LinuxServer/PalWorldSettings.ini"), "[windows]");
}

TEST_F(ImportCommand, PalworldIdsChoicesAndCoopWorlds) {
  const std::vector<test::ZipEntry> top = {test::ZipEntry::file("Level.sav", "level"),
                                           test::ZipEntry::file("LevelMeta.sav", "meta")};
  test::write_zip(dir / "My World.zip", top);
  test::write_zip(dir / "Base_2.zip", top);
  const auto staged_id = [&](const std::string& zip, const std::string& stage) {
    auto run = import({"palworld", "--source", zip, "--stage", stage, "--json"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> ids;
    for (const auto& entry : fs::directory_iterator(dir / stage / "files/Saved/SaveGames/0")) {
      ids.push_back(entry.path().filename().string());
    }
    return ids.size() == 1 ? ids.front() : std::string();
  };
  const std::string id = staged_id("My World.zip", "S1");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(staged_id("My World.zip", "S2"), id);
  EXPECT_EQ(staged_id("Base_2.zip", "S3"), "Base_2");

  put({{"coop/W/Level.sav", "l"},
       {"coop/W/LevelMeta.sav", "m"},
       {"coop/W/Players/00000000000000000000000000000001.SAV", "h"}});
  auto coop = import({"palworld", "--source", "coop", "--stage", "S4", "--json"});
  EXPECT_EQ(coop.status, 2);
  EXPECT_EQ(coop.out, refused_line("unsupported_world",
                                   "This is a co-op or single-player world. Vantrel can import a world from a "
                                   "dedicated server; in a co-op world the host's character would not carry over."));

  for (const auto& [world, size] :
       std::vector<std::pair<std::string, std::size_t>>{{"AAA", 5}, {"ABC", 50}, {"ZZZ", 500}}) {
    put({{"three/Pal/Saved/SaveGames/0/" + world + "/Level.sav", std::string(size, 'l')},
         {"three/Pal/Saved/SaveGames/0/" + world + "/LevelMeta.sav", "m"}});
  }
  auto offered = import({"palworld", "--source", "three", "--stage", "S5", "--json"});
  EXPECT_EQ(offered.status, 0);
  EXPECT_EQ(
      offered.out,
      "{\"event\":\"import-candidates\",\"candidates\":["
      "{\"id\":\"Pal/Saved/SaveGames/0/ZZZ\",\"label\":\"World 1\",\"detail\":\"0 players\",\"sizeBytes\":501},"
      "{\"id\":\"Pal/Saved/SaveGames/0/ABC\",\"label\":\"World 2\",\"detail\":\"0 players\",\"sizeBytes\":51},"
      "{\"id\":\"Pal/Saved/SaveGames/0/AAA\",\"label\":\"World 3\",\"detail\":\"0 players\",\"sizeBytes\":6}]}\n");
  put({{"three/Pal/Saved/Config/LinuxServer/GameUserSettings.ini",
        core::config::encode_config_text("[/Script/Pal.PalGameLocalSettings]\r\ndedicatedservername = ABC\r\n",
                                         core::config::ConfigEncoding::Utf16LeBom)}});
  auto named = import({"palworld", "--source", "three", "--stage", "S6", "--json"});
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_TRUE(fs::exists(dir / "S6/files/Saved/SaveGames/0/ABC/Level.sav"));
}

// Each shipped descriptor reads and passes the descriptor checks without a problem, and is
// the game its folder names.
TEST(ImportReadme, TheShippedDescriptorsAreValid) {
  std::vector<std::string> games;
  for (const auto& entry : fs::directory_iterator(fs::path(VANTREL_SOURCE_ROOT) / "examples/games")) {
    SCOPED_TRACE(entry.path().string());
    auto value = core::json::parse_value(test::read_file(entry.path() / "game.json"));
    ASSERT_TRUE(value.has_value());
    auto descriptor = core::descriptor::deserialize_game_descriptor(std::move(*value));
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->id, entry.path().filename().string());
    EXPECT_EQ(core::engine::validate_descriptor(*descriptor).problems, std::vector<std::string>{});
    games.push_back(descriptor->id);
  }
  std::sort(games.begin(), games.end());
  EXPECT_EQ(games, (std::vector<std::string>{"hytale", "minetest", "palworld", "terraria", "valheim"}));
}

// The README's import lines, word for word, from a folder that holds a copy of the shipped
// example descriptors, with worlds where the lines (and the README's list) say a player
// keeps them.
TEST(ImportReadme, TheImportLinesRunWithTheShippedDescriptors) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path here = dir / "my-game";
  fs::create_directories(here);
  fs::copy(fs::path(VANTREL_SOURCE_ROOT) / "examples/games", here / "games", fs::copy_options::recursive);

  const std::string readme = test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "README.md");
  const std::size_t section = readme.find("\n## Import a world\n");
  ASSERT_NE(section, std::string::npos);
  const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
  std::vector<std::vector<std::string>> commands;
  for (const std::string& line : lines_of(text)) {
    if (!line.starts_with("    vg import ")) continue;
    std::vector<std::string> words;
    std::istringstream split(line.substr(7));
    for (std::string word; split >> word;)
      words.push_back(word.starts_with("~/") ? (home / word.substr(2)).string() : word);
    commands.push_back(std::move(words));
  }
  ASSERT_EQ(commands.size(), 4u) << text;

  // What each game's line picks, made where it points.
  const std::map<std::string, std::function<void(const fs::path&)>> worlds = {
      {"terraria",
       [](const fs::path& source) {
         test::write_file(source, wld([](WldSpec&) {}));
         test::write_file(source.string() + ".bak", "an older Castle");
       }},
      {"valheim",
       [](const fs::path& source) {
         fs::create_directories(source / "Camp");
         for (const auto& [path, bytes] : valheim_generation("Camp", 3)) test::write_file(source / path, bytes);
       }},
      {"palworld",
       [](const fs::path& source) {
         test::write_zip(
             source,
             std::vector{test::ZipEntry::file("Level.sav", "level"), test::ZipEntry::file("LevelMeta.sav", "meta"),
                         test::ZipEntry::file("Players/00000000000000000000000000000002.sav", "p")});
       }},
      {"hytale",
       [](const fs::path& source) {
         fs::create_directories(source / "worlds/orbis");
         test::write_file(source / "worlds/orbis/config.json", "{}");
       }},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    ASSERT_GE(words.size(), 6u);
    const auto source = std::find(words.begin(), words.end(), "--source");
    const auto stage = std::find(words.begin(), words.end(), "--stage");
    ASSERT_TRUE(source + 1 < words.end() && stage + 1 < words.end());
    ASSERT_TRUE(worlds.contains(words[1]));
    fs::create_directories(fs::path(*(source + 1)).parent_path());
    worlds.at(words[1])(*(source + 1));
    const auto run = test::run_game_program(words, {.working_dir = here, .env_changes = {{"HOME", home.string()}}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(here / *(stage + 1) / "import.json")) << run.out << run.err;
  }
  EXPECT_EQ(test::read_file(here / "staged/castle/files/data/Worlds/world.wld.bak"), "an older Castle");
}

}  // namespace
}  // namespace vantrel::game::cli
