// Applying a staged world: presence patterns, the walk of the staged files,
// starts of the fixture game with a staged world, and starts that stop halfway
// and are finished later.
#include "game/runner/folder/imported_world.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config/encoding.hpp"
#include "core/json/parse.hpp"
#include "game/protocol/event.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/world_stage.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::event;
namespace wi = core::engine::world_import;
using protocol::Event;
using testing::events_of;
using testing::StagedFile;

std::vector<std::string> parts_of(std::string_view pattern) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = pattern.find('/', start);
    parts.emplace_back(pattern.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::vector<std::string> host_lines(const std::vector<Event>& events) {
  std::vector<std::string> lines;
  for (const auto& log : events_of<ev::ServerLog>(events)) {
    if (log.stream == "host") lines.push_back(log.line);
  }
  return lines;
}

wi::Staged castle_record(std::string game) {
  wi::Staged record;
  record.game = std::move(game);
  record.world = wi::World{"Castle", {{"Size", "Medium"}}};
  record.present = {"world/Castle.dat"};
  return record;
}

TEST(ImportedWorld, PresencePatternsMatchExistingPathsWithWildcardParts) {
  test::TempDir dir;
  const fs::path server = dir / "server";
  fs::create_directories(server / "universe/worlds/.hidden");
  test::write_file(server / "universe/worlds/.hidden/config.json", "{}");
  fs::create_directories(server / "save/worlds_local/Camp");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", server / "linked");
  fs::create_symlink(dir / "nothing", server / "dangling");
  struct Case {
    std::string pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"universe/worlds/*/config.json", true},  // a hidden entry counts
      {"universe/*/*/config.json", true},
      {"save/worlds_local/*", true},
      {"save/worlds_local/Camp", true},
      {"save/worlds_local/Camp/*", false},  // an empty folder has no entry
      {"universe/worlds/*/other.json", false},
      {"*/missing", false},
      {"linked", true},  // links are followed
      {"dangling", false},
      {"data/Worlds/world.wld", false},
  };
  for (const Case& c : cases) EXPECT_EQ(present_pattern_matches(server, parts_of(c.pattern)), c.matches) << c.pattern;
}

TEST(ImportedWorld, StagedFilesAreRegularFilesDepthFirstInByteOrder) {
  test::TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files / "b/inner");
  fs::create_directories(files / "a");
  fs::create_directories(files / "empty");
  test::write_file(files / "b/inner/x.dat", "x");
  test::write_file(files / "b/A.dat", "A");
  test::write_file(files / "a/y.dat", "y");
  test::write_file(files / "top.dat", "t");
  test::write_file(files / std::string("bad\xff.dat"), "not UTF-8");
  fs::create_symlink(files / "top.dat", files / "link.dat");
  fs::create_symlink(files / "b", files / "linked-folder");
  std::vector<std::string> found;
  ASSERT_TRUE(collect_world_files(files, "", found).has_value());
  EXPECT_EQ(found, (std::vector<std::string>{"a/y.dat", "b/A.dat", "b/inner/x.dat", "top.dat"}));

  std::vector<std::string> none;
  EXPECT_FALSE(collect_world_files(dir / "missing", "", none).has_value());
}

// Starts of the fixture game through a real job thread, with a world staged for
// it.
class ImportedWorldStart : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path runtime_root = dir / "runtimes";
  fs::path server_dir = dir / "server";
  fs::path stage = dir / "stage";

  ImportedWorldStart() { testing::install_fixture_runtime(runtime_root, "fixture"); }

  testing::JobRun start_with_stage() {
    testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.ready_marker = "Server ready";
    game.args = {"--ready-line", "Server ready"};
    protocol::command::Start start;
    start.server_id = "srv-1";
    start.server_dir = server_dir.string();
    start.runtime_root = runtime_root.string();
    start.server_name = "Test Server";
    start.secrets["adminPassword"] = "pw";
    start.licence_accepted = true;
    start.runtime_fetched = true;
    start.import_folder = stage.string();
    return testing::JobRun(testing::admitted_descriptor(testing::fixture_game_descriptor(game)), start);
  }
};

TEST_F(ImportedWorldStart, ALinkOnTheWayToAWorldFileRefusesTheStartAndWritesNothingOutside) {
  testing::write_world_stage(stage, castle_record("fixture"), {{"world/Castle.dat", "castle"}});
  fs::create_directories(server_dir);
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", server_dir / "world");

  auto run = start_with_stage();
  run.start();
  run.finish();
  EXPECT_EQ(run.events(), (std::vector<Event>{ev::Error{.server_id = "srv-1",
                                                        .code = "import_failed",
                                                        .message = "The imported world has a file that "
                                                                   "would leave the server's folder."}}));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(server_dir / kImportPendingMarker));
}

TEST_F(ImportedWorldStart, SettingsFilesAreEditedInTheirEncodingOrCreatedWithTheirFolders) {
  wi::Staged record = castle_record("fixture");
  record.ini = {
      {"b/Game.ini", "Server", "World", "Castle"},
      {"a/new/Server.ini", "/Script/Engine", "Name", "Zamek"},
      {"b/Game.ini", "Server", "Seed", "42"},
  };
  record.json = {{"cfg/deep/config.json", "Defaults.World", "Castle"}};
  testing::write_world_stage(stage, record, {{"world/Castle.dat", std::string(300000, 'c'), 0640}});
  const auto staged_before = test::tree_snapshot(stage);
  fs::create_directories(server_dir / "b");
  const std::string utf16 = core::config::encode_config_text("[Server]\r\nWorld=old\r\nMotd=Hi\r\n",
                                                             core::config::ConfigEncoding::Utf16LeBom);
  test::write_file(server_dir / "b/Game.ini", utf16);
  fs::permissions(server_dir / "b/Game.ini", fs::perms(0600));

  auto run = start_with_stage();
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  run.request_stop();
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(host_lines(events).front(), "Imported the world Castle.");
  EXPECT_EQ(test::read_file(server_dir / "world/Castle.dat"), std::string(300000, 'c'));
  struct stat status {};
  ASSERT_EQ(::stat((server_dir / "world/Castle.dat").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);

  const std::string game_ini = test::read_file(server_dir / "b/Game.ini");
  ASSERT_GE(game_ini.size(), 2u);
  EXPECT_EQ(game_ini.substr(0, 2), "\xFF\xFE");
  auto decoded = core::config::read_config_text(game_ini);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->text, "[Server]\r\nWorld=Castle\r\nMotd=Hi\r\nSeed=42\r\n");
  ASSERT_EQ(::stat((server_dir / "b/Game.ini").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(test::read_file(server_dir / "a/new/Server.ini"), "[/Script/Engine]\nName=Zamek\n");
  auto json = core::json::parse_value(test::read_file(server_dir / "cfg/deep/config.json"));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["Defaults"]["World"], "Castle");

  EXPECT_FALSE(fs::exists(server_dir / kImportPendingMarker));
  EXPECT_FALSE(fs::exists(server_dir / kImportCopyFolder));
  EXPECT_EQ(test::tree_snapshot(stage), staged_before);
}

// The same steps called straight from the test, for starts that stop halfway.
class ImportedWorldApply : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path server = dir / "server";
  fs::path stage = dir / "stage";
  testing::EventCollector collector;

  ImportedWorldApply() { fs::create_directories(server); }

  std::expected<void, RunnerError> apply() {
    return apply_imported_world("fixture", server, stage.string(), "srv-1", collector.sink());
  }
};

TEST_F(ImportedWorldApply, IniFilesAreEditedInByteOrderOfTheirPaths) {
  wi::Staged record = castle_record("fixture");
  // "a.ini" comes after "b.ini" in the record, but is edited first: its failure
  // leaves "b.ini" untouched.
  record.ini = {{"b.ini", "S", "K", "1"}, {"a.ini", "S", "K", "2"}};
  testing::write_world_stage(stage, record, {{"world/Castle.dat", "castle"}});
  fs::create_directories(server / "a.ini");
  test::write_file(server / "b.ini", "[S]\nK=0\n");

  EXPECT_EQ(apply(), std::unexpected(RunnerError{RunnerErrorCode::import_failed,
                                                 "A server settings file can't be read: Is a directory."}));
  EXPECT_EQ(test::read_file(server / "b.ini"), "[S]\nK=0\n");
}

TEST_F(ImportedWorldApply, AWorldSettingsFilePastItsCapIsRefusedByName) {
  constexpr std::size_t kCap = 16 * 1024 * 1024;
  // Settings files of exactly `size` bytes, padded where the editors pass over it.
  auto ini_of = [](std::size_t size) { return "[Server]\nWorld=Old\nMotd=" + std::string(size - 25, 'm') + "\n"; };
  auto json_of = [](std::size_t size) { return "{\"Defaults\": {}" + std::string(size - 16, ' ') + "}"; };
  struct Case {
    std::string file;
    std::string bytes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Server.ini", ini_of(kCap + 1), true},
      {"cfg/config.json", json_of(kCap + 1), true},
      {"Server.ini", ini_of(kCap), false},
      {"cfg/config.json", json_of(kCap), false},
  };
  for (const Case& c : cases) {
    fs::remove_all(server);
    fs::remove_all(stage);
    fs::create_directories(server);
    wi::Staged record = castle_record("fixture");
    if (c.file.ends_with(".ini")) {
      record.ini = {{c.file, "Server", "World", "Castle"}};
    } else {
      record.json = {{c.file, "Defaults.World", "Castle"}};
    }
    // The settings file comes with the world, as an import of a whole server folder brings it.
    testing::write_world_stage(stage, record, {{"world/Castle.dat", "castle"}, {c.file, c.bytes}});
    auto applied = apply();
    if (c.refused) {
      EXPECT_EQ(applied, std::unexpected(RunnerError{
                             RunnerErrorCode::import_failed,
                             "The server settings file " + c.file + " is larger than Vantrel can read (16 MB)."}))
          << c.file;
      EXPECT_EQ(fs::file_size(server / c.file), c.bytes.size()) << c.file;
    } else {
      EXPECT_TRUE(applied.has_value()) << c.file;
      EXPECT_NE(test::read_file(server / c.file).find("Castle"), std::string::npos) << c.file;
    }
  }
}

TEST_F(ImportedWorldApply, AnEditThatFailedAfterTheCopyIsMadeByTheNextStart) {
  wi::Staged record = castle_record("fixture");
  record.ini = {{"Server.ini", "Server", "World", "Castle"}};
  testing::write_world_stage(stage, record, {{"world/Castle.dat", "castle"}, {"world/Castle.bak", "older"}});
  fs::create_directories(server / "Server.ini");

  EXPECT_EQ(apply(), std::unexpected(RunnerError{RunnerErrorCode::import_failed,
                                                 "A server settings file can't be read: Is a directory."}));
  EXPECT_EQ(test::read_file(server / "world/Castle.dat"), "castle");
  EXPECT_TRUE(fs::exists(server / kImportPendingMarker));

  // The world's file is there, but the import is unfinished: the next start
  // completes it.
  fs::remove(server / "Server.ini");
  test::write_file(server / "world/Castle.bak", "the player's own");
  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(test::read_file(server / "Server.ini"), "[Server]\nWorld=Castle\n");
  EXPECT_EQ(test::read_file(server / "world/Castle.bak"), "the player's own");
  EXPECT_FALSE(fs::exists(server / kImportPendingMarker));

  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(host_lines(collector.events()), (std::vector<std::string>{"Imported the world Castle.",
                                                                      "This server already has a world, so the "
                                                                      "imported world Castle was not copied "
                                                                      "in."}));
}

TEST_F(ImportedWorldApply, ACopyCutShortLeavesNoWorldFileAndTheNextStartImportsIt) {
  const std::string big(1 << 20, 'w');
  testing::write_world_stage(stage, castle_record("fixture"),
                             {{"world/A-small.dat", "small"}, {"world/Castle.dat", big}, {"world/Z.dat", "z"}});
  const auto staged_before = test::tree_snapshot(stage);

  // The second file cannot be written past 64 KiB.
  auto cut =
      test::run_program(test::test_program("world_apply_child"), {"65536", "fixture", server.string(), stage.string()});
  EXPECT_EQ(cut.status, 3) << cut.err;
  EXPECT_EQ(cut.out,
            "refused The imported world could not be copied into the "
            "server's folder: File too large.\n");
  EXPECT_EQ(test::tree_snapshot(server), (std::map<std::string, std::string>{}));

  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(host_lines(collector.events()), (std::vector<std::string>{"Imported the world Castle."}));
  EXPECT_EQ(test::read_file(server / "world/Castle.dat"), big);
  EXPECT_EQ(test::read_file(server / "world/A-small.dat"), "small");
  EXPECT_EQ(test::read_file(server / "world/Z.dat"), "z");
  EXPECT_EQ(test::tree_snapshot(stage), staged_before);
}

// A copy the server folder's disk or permissions refuse says which it was, and leaves the
// server folder as it was. The applying runs as its own program: on a 64 KiB filesystem
// that the child mounts in user and mount namespaces of its own (the machine's disks are
// never filled), and as root without its capabilities, for whom a folder of mode 0555 is
// as closed as for anyone.
TEST_F(ImportedWorldApply, ACopyTheDiskOrItsPermissionsRefuseSaysWhy) {
  testing::write_world_stage(stage, castle_record("fixture"), {{"world/Castle.dat", std::string(256 * 1024, 'w')}});
  const std::string child = test::test_program("world_apply_child");
  const std::string uncapped = std::to_string(RLIM_INFINITY);
  const std::string refused = "refused The imported world could not be copied into the server's folder: ";

  const std::vector<std::string> own_disk = {"--user",  "--map-root-user",
                                             "--mount", "/bin/sh",
                                             "-c",      "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\""};
  std::vector<std::string> probe = own_disk;
  probe.insert(probe.end(), {server.string(), "/bin/true"});
  if (test::run_program("/usr/bin/unshare", probe).status != 0) {
    GTEST_SKIP() << "This machine lets a test make no user and mount namespace to hold a small filesystem of its "
                    "own, so a full disk cannot be made here without touching the machine's own disks.";
  }
  std::vector<std::string> args = own_disk;
  args.insert(args.end(), {server.string(), child, uncapped, "fixture", server.string(), stage.string()});
  auto full = test::run_program("/usr/bin/unshare", args);
  EXPECT_EQ(full.status, 3) << full.err;
  EXPECT_EQ(full.out, refused + "there is no space left on the disk.\n");

  if (!fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "setpriv, which starts a program without root's powers, is missing.";
  fs::permissions(server, fs::perms(0555));
  auto closed = test::run_program("/usr/bin/setpriv", {"--bounding-set=-all", "--inh-caps=-all", child, uncapped,
                                                       "fixture", server.string(), stage.string()});
  fs::permissions(server, fs::perms(0755));
  EXPECT_EQ(closed.status, 3) << closed.err;
  EXPECT_EQ(closed.out, refused + "Vantrel has no permission to change files there.\n");
  EXPECT_EQ(test::tree_snapshot(server), (std::map<std::string, std::string>{}));
}

TEST_F(ImportedWorldApply, ALeftoverCopyFolderIsClearedAndFilesAlreadyThereStay) {
  wi::Staged record = castle_record("fixture");
  record.present.clear();  // applied at every start
  testing::write_world_stage(stage, record, {{"world/Castle.dat", "castle"}, {"world/other.dat", "other"}});
  fs::create_directories(server / kImportCopyFolder / "world");
  test::write_file(server / kImportCopyFolder / "world/Castle.dat", "half");
  fs::create_directories(server / "world");
  test::write_file(server / "world/other.dat", "the player's");

  ASSERT_TRUE(apply().has_value());
  EXPECT_EQ(test::read_file(server / "world/Castle.dat"), "castle");
  EXPECT_EQ(test::read_file(server / "world/other.dat"), "the player's");
  EXPECT_FALSE(fs::exists(server / kImportCopyFolder));
}

}  // namespace
}  // namespace vantrel::game::runner
