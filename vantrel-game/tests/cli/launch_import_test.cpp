// A standalone launch of the README's demo game with a world staged by hand:
// the world is applied before the server starts, found again at the next start,
// and refused when its record does not fit.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/protocol/event.hpp"
#include "supervisor/process/child_command.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/world_saves.hpp"
#include "support/world_stage.hpp"

namespace vantrel::game::cli {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::event;
namespace wi = core::engine::world_import;

struct LaunchOutput {
  std::vector<std::string> lines;
  int status = -1;
};

class DemoGameImport : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path stage = dir / "stage";

  DemoGameImport() { install_demo_game("game.json", "vantrel-demo"); }

  // The demo game as its host script sets it up, on a port of its own, under the
  // descriptor id `id` (its runtime folder is rt/<id>).
  void install_demo_game(const std::string& file, const std::string& id) const {
    auto descriptor =
        core::json::parse_value(test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/examples/demo/game.json"));
    EXPECT_TRUE(descriptor.has_value());
    (*descriptor)["id"] = id;
    (*descriptor)["ports"][0]["port"] = test::free_loopback_port();
    test::write_file(dir / file, core::json::write_pretty(*descriptor));
    const fs::path runtime = dir / "rt" / id;
    fs::create_directories(runtime);
    fs::copy_file(test::test_program("demo_game_server"), runtime / "demo-server");
    test::write_file(runtime / ".vantrel-build", "demo-1.0\n");
  }

  static wi::Staged castle(std::string name = "Castle") {
    wi::Staged record;
    record.game = "vantrel-demo";
    record.world = wi::World{std::move(name), {{"Size", "1 KB"}}};
    record.present = {"world/Castle.dat"};
    record.ini = {{"settings/Server.ini", "Server", "World", "Castle"}};
    record.json = {{"settings/world.json", "world.name", "Castle"}};
    return record;
  }

  // Runs the launch until the server has started, then stops it as Ctrl-C
  // would; a launch that is refused ends by itself. A probe stops itself once the server
  // has started.
  LaunchOutput launch(const std::string& server_dir, const std::string& import,
                      const std::string& descriptor = "game.json", const std::string& subcommand = "launch") const {
    supervisor::ChildCommand command;
    command.program = VANTREL_GAME_EXE;
    command.args = {subcommand,
                    descriptor,
                    "--accept-licence",
                    "--runtime-fetched",
                    "--runtime-root",
                    "rt",
                    "--server-dir",
                    server_dir,
                    "--json",
                    "--import",
                    import};
    if (subcommand == "probe") command.args.insert(command.args.end(), {"--observe-seconds", "0"});
    command.working_dir = dir.path();
    command.env_changes.emplace("VANTREL_SEAL_KEY_FILE", std::nullopt);
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::null;
    command.stdin_mode = supervisor::Stdio::null;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    LaunchOutput out;
    if (!child) return out;
    test::LineReader reader(child->stdout_pipe.get());
    while (auto line = reader.next()) {
      if (subcommand == "launch" && line->starts_with("{\"event\":\"server-started\"")) {
        ::kill(child->handle->pid(), SIGINT);
      }
      out.lines.push_back(std::move(*line));
    }
    auto status = child->handle->wait();
    if (status && WIFEXITED(*status)) out.status = WEXITSTATUS(*status);
    return out;
  }

  // The event line of a host log line, without its line break.
  static std::string host_line(std::string_view text) {
    std::string line = protocol::format_event_line(
        ev::ServerLog{.server_id = "vantrel-demo", .line = std::string(text), .stream = "host"});
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  static std::ptrdiff_t index_of(const std::vector<std::string>& lines, std::string_view prefix) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    return it == lines.end() ? -1 : it - lines.begin();
  }

  static std::vector<ev::Error> errors_in(const std::vector<std::string>& lines) {
    std::vector<ev::Error> errors;
    for (const std::string& line : lines) {
      auto event = protocol::parse_event_line(line);
      if (event && std::holds_alternative<ev::Error>(*event)) errors.push_back(std::get<ev::Error>(*event));
    }
    return errors;
  }
};

TEST_F(DemoGameImport, TheFirstStartPlacesTheWorldAndTheNextFindsItThere) {
  testing::write_world_stage(stage, castle(), {{"world/Castle.dat", "the castle's blocks"}});
  const auto staged = test::tree_snapshot(stage);

  const LaunchOutput first = launch("srv", stage.string());
  EXPECT_EQ(first.status, 0);
  const auto imported = index_of(first.lines, host_line("Imported the world Castle."));
  const auto started = index_of(first.lines, "{\"event\":\"server-started\"");
  ASSERT_NE(imported, -1);
  ASSERT_NE(started, -1);
  EXPECT_LT(imported, started);

  const fs::path srv = dir / "srv";
  EXPECT_EQ(test::read_file(srv / "world/Castle.dat"), "the castle's blocks");
  EXPECT_EQ(test::read_file(srv / "settings/Server.ini"), "[Server]\nWorld=Castle\n");
  EXPECT_EQ(test::read_file(srv / "settings/world.json"), "{\n  \"world\": {\n    \"name\": \"Castle\"\n  }\n}\n");
  const auto placed = test::tree_snapshot(srv / "settings");
  const auto world = test::tree_snapshot(srv / "world");

  const LaunchOutput second = launch("srv", stage.string());
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(index_of(second.lines, host_line("This server already has a world, so the imported world Castle "
                                             "was not copied in.")),
            -1);
  EXPECT_EQ(index_of(second.lines, host_line("Imported the world Castle.")), -1);
  EXPECT_EQ(test::tree_snapshot(srv / "settings"), placed);
  auto world_after = test::tree_snapshot(srv / "world");
  EXPECT_EQ(world_after.at("Castle.dat"), world.at("Castle.dat"));
  EXPECT_EQ(test::tree_snapshot(stage), staged);
}

// The staging folder as a player types it, relative to the folder the command runs in.
TEST_F(DemoGameImport, ARelativeStagingFolderIsTakenFromTheCurrentFolder) {
  testing::write_world_stage(dir / "staged/castle", castle(), {{"world/Castle.dat", "the castle's blocks"}});
  for (const std::string subcommand : {"launch", "probe"}) {
    SCOPED_TRACE(subcommand);
    const std::string server = "srv-" + subcommand;
    const LaunchOutput run = launch(server, "staged/castle", "game.json", subcommand);
    EXPECT_EQ(run.status, 0) << fmt::format("{}", fmt::join(run.lines, "\n"));
    EXPECT_EQ(errors_in(run.lines).size(), 0u);
    EXPECT_NE(index_of(run.lines, host_line("Imported the world Castle.")), -1);
    EXPECT_NE(index_of(run.lines, "{\"event\":\"server-started\""), -1);
    EXPECT_EQ(test::read_file(dir / server / "world/Castle.dat"), "the castle's blocks");
  }
}

TEST_F(DemoGameImport, AWorldNamedOnlyBySpacesIsImportedWithoutAName) {
  testing::write_world_stage(stage, castle("   "), {{"world/Castle.dat", "blocks"}});
  const LaunchOutput run = launch("srv", stage.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(index_of(run.lines, host_line("Imported the world.")), -1);
}

TEST_F(DemoGameImport, RecordsThatDoNotFitRefuseTheStartBeforeAnythingIsCopied) {
  struct Case {
    std::string name;
    std::function<void(wi::Staged&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another game", [](wi::Staged& r) { r.game = "terraria"; }, "This world was prepared for a different game."},
      {"another format", [](wi::Staged& r) { r.format = 2; },
       "This world was prepared by a different version of Vantrel. Import it "
       "again."},
      {"a pattern that climbs out", [](wi::Staged& r) { r.present = {"world/../Castle.dat"}; },
       "This world's import instructions cannot be used."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path case_stage = dir / ("stage-" + std::to_string(i));
    wi::Staged record = castle();
    c.change(record);
    testing::write_world_stage(case_stage, record, {{"world/Castle.dat", "blocks"}});
    const auto staged = test::tree_snapshot(case_stage);
    const std::string server = "srv-" + std::to_string(i);

    const LaunchOutput run = launch(server, case_stage.string());
    EXPECT_NE(run.status, 0);
    const auto errors = errors_in(run.lines);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "import_failed");
    EXPECT_EQ(errors[0].message, c.message);
    EXPECT_EQ(index_of(run.lines, "{\"event\":\"server-started\""), -1);
    EXPECT_FALSE(fs::exists(dir / server / "world"));
    EXPECT_EQ(test::tree_snapshot(case_stage), staged);
  }
}

// Each importer's world, staged by the real import command and applied by a start of the
// demo game under that game's id; the files are looked at once the server has started.
class ImportedGameStart : public DemoGameImport {
 protected:
  // Stages `source` for the game and starts the demo game under its id with it.
  LaunchOutput stage_and_start(const std::string& game, const std::string& source) {
    install_demo_game(game + ".json", game);
    auto staged =
        test::run_program(VANTREL_GAME_EXE, {"import", game + ".json", "--source", source, "--stage", "stage-" + game},
                          {.working_dir = dir.path(), .env_changes = {}});
    EXPECT_EQ(staged.status, 0) << staged.out << staged.err;
    LaunchOutput run = launch("srv-" + game, (dir / ("stage-" + game)).string(), game + ".json");
    EXPECT_EQ(run.status, 0) << fmt::format("{}", fmt::join(run.lines, "\n"));
    EXPECT_NE(index_of(run.lines, "{\"event\":\"server-started\""), -1);
    return run;
  }

  void put(const std::map<std::string, std::string>& files) const {
    for (const auto& [path, bytes] : files) {
      fs::create_directories((dir / path).parent_path());
      test::write_file(dir / path, bytes);
    }
  }
};

TEST_F(ImportedGameStart, AValheimWorldLandsInWorldsLocal) {
  std::map<std::string, std::string> files;
  for (int generation : {2, 3}) {
    files[fmt::format("worlds_local/Camp/_main.{}.fwl2", generation)] = test::fwl_file({});
    files[fmt::format("worlds_local/Camp/_main.{}.db2", generation)] = "data";
    files[fmt::format("worlds_local/Camp/_main.{}.ok", generation)] = test::valheim_marker();
  }
  files["worlds_local/Camp/sub/1_1.chunk"] = "chunk";
  put(files);
  stage_and_start("valheim", "worlds_local");
  const fs::path camp = dir / "srv-valheim/save/worlds_local/Camp";
  EXPECT_EQ(test::read_file(camp / "_main.3.fwl2"), test::fwl_file({}));
  EXPECT_TRUE(fs::exists(camp / "_main.3.ok"));
  EXPECT_TRUE(fs::exists(camp / "sub/1_1.chunk"));
  EXPECT_FALSE(fs::exists(camp / "_main.2.fwl2"));
}

TEST_F(ImportedGameStart, AHytaleUniverseIsTheServersDefaultWorld) {
  put({{"MyServer/universe/worlds/w1/config.json", "{}"},
       {"MyServer/universe/players/p.json", "{}"},
       {"MyServer/universe/AUTH.KEY", "secret"},
       {"MyServer/config.json", R"({"Defaults":{"World":"w1"}})"},
       {"MyServer/mods/a.jar", "jar"}});
  stage_and_start("hytale", "MyServer");
  const fs::path server = dir / "srv-hytale";
  auto config = core::json::parse_value(test::read_file(server / "config.json"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["Defaults"]["World"], "w1");
  EXPECT_TRUE(fs::exists(server / "universe/worlds/w1/config.json"));
  EXPECT_TRUE(fs::exists(server / "mods/a.jar"));
  EXPECT_FALSE(fs::exists(server / "universe/AUTH.KEY"));
}

TEST_F(ImportedGameStart, APalworldWorldIsNamedInBothServerSettingsFiles) {
  const std::string id = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  put({{"server/Pal/Saved/SaveGames/0/" + id + "/Level.sav", "level"},
       {"server/Pal/Saved/SaveGames/0/" + id + "/LevelMeta.sav", "meta"},
       {"server/Pal/Saved/SaveGames/0/" + id + "/Players/00000000000000000000000000000002.sav", "p"}});
  stage_and_start("palworld", "server");
  const fs::path server = dir / "srv-palworld";
  EXPECT_TRUE(fs::exists(server / "Saved/SaveGames/0" / id / "Level.sav"));
  for (const std::string platform : {"WindowsServer", "LinuxServer"}) {
    EXPECT_EQ(test::read_file(server / "Saved/Config" / platform / "GameUserSettings.ini"),
              "[/Script/Pal.PalGameLocalSettings]\nDedicatedServerName=" + id + "\n")
        << platform;
  }
}

// An import stopped half-way through the copy of a large world leaves nothing the next one
// refuses. Stopped by SIGINT, SIGTERM or SIGHUP, it takes back what it made and ends with
// 128 and the signal's number; killed (SIGKILL: nothing can be taken back), it leaves a
// stage a start tells as an import stopped before it finished, and the next import takes it
// away. Either way the next import into the same staging folder stages the world and a
// start places it. The import's output is read until a quarter of the world is copied and
// then no more, so that it cannot finish before the signal comes.
TEST_F(ImportedGameStart, AnImportStoppedHalfWayIsTakenBackAndTheNextOneStages) {
  install_demo_game("hytale.json", "hytale");
  std::map<std::string, std::string> universe = {{"universe/worlds/default/config.json", "{}"},
                                                 {"universe/players/p1.json", "{}"}};
  const std::string region(256 * 1024, 'r');
  for (int i = 0; i < 512; ++i) universe[fmt::format("universe/worlds/default/chunks/{:03}.region", i)] = region;
  put(universe);
  struct Case {
    int signal;
    bool stage_there;  // an empty staging folder, before the first import
  };
  const std::vector<Case> cases = {
      {SIGINT, false}, {SIGTERM, true}, {SIGHUP, false}, {SIGKILL, false}, {SIGKILL, true}};
  for (const Case& c : cases) {
    const std::string stage = fmt::format("stage-{}-{}", c.signal, c.stage_there ? "there" : "new");
    SCOPED_TRACE(stage);
    if (c.stage_there) fs::create_directories(dir / stage);
    const auto import = [&] {
      supervisor::ChildCommand command;
      command.program = VANTREL_GAME_EXE;
      command.args = {"import", "hytale.json", "--source", "universe", "--stage", stage, "--json"};
      command.working_dir = dir.path();
      command.stdin_mode = supervisor::Stdio::null;
      command.stdout_mode = supervisor::Stdio::pipe;
      command.stderr_mode = supervisor::Stdio::pipe;
      return supervisor::spawn_child(std::move(command));
    };
    auto child = import();
    ASSERT_TRUE(child.has_value());
    (void)::fcntl(child->stdout_pipe.get(), F_SETPIPE_SZ, 4096);
    test::LineReader reader(child->stdout_pipe.get());
    bool under_way = false;
    while (auto line = reader.next()) {
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (event.value("event", "") != "import-progress") continue;
      const auto received = event.value("received", std::uint64_t{0});
      const auto total = event.value("total", std::uint64_t{0});
      ASSERT_LT(received, total) << "the import finished unread";
      if (received >= total / 4) {
        under_way = true;
        break;
      }
    }
    ASSERT_TRUE(under_way);
    ASSERT_EQ(child->handle->with_live_pid([&](pid_t pid) { return ::kill(pid, c.signal); }), 0);
    while (reader.next()) {
    }
    std::string err;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child->stderr_pipe.get(), buffer, sizeof buffer)) > 0;) err.append(buffer, got);
    const auto status = child->handle->wait();
    ASSERT_TRUE(status.has_value());

    std::string taken_away;
    if (c.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
      EXPECT_TRUE(fs::exists(dir / stage / "files"));
      const LaunchOutput refused = launch("srv-refused-" + stage, (dir / stage).string(), "hytale.json");
      const auto errors = errors_in(refused.lines);
      ASSERT_EQ(errors.size(), 1u) << fmt::format("{}", fmt::join(refused.lines, "\n"));
      EXPECT_EQ(errors[0].code, "import_failed");
      EXPECT_EQ(errors[0].message,
                "This world's import was stopped before it finished, so the staged world isn't whole. Import it "
                "again into the same staging folder: the import takes away what the stopped one left.");
      taken_away =
          "Vantrel took away what an import into this staging folder had left there when it was stopped before it "
          "finished.\n";
    } else {
      ASSERT_TRUE(WIFEXITED(*status)) << *status;
      EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signal);
      EXPECT_EQ(err, "The import was stopped, and Vantrel took back what it had written in the staging folder.\n");
      EXPECT_EQ(fs::exists(dir / stage), c.stage_there);
      if (c.stage_there) {
        EXPECT_TRUE(fs::is_empty(dir / stage));
      }
    }

    const auto again = test::run_program(VANTREL_GAME_EXE,
                                         {"import", "hytale.json", "--source", "universe", "--stage", stage, "--json"},
                                         {.working_dir = dir.path(), .env_changes = {}});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, taken_away);
    const LaunchOutput run = launch("srv-" + stage, (dir / stage).string(), "hytale.json");
    EXPECT_EQ(run.status, 0) << fmt::format("{}", fmt::join(run.lines, "\n"));
    EXPECT_NE(index_of(run.lines, R"({"event":"server-log","serverId":"hytale","line":"Imported the world universe.")"),
              -1)
        << fmt::format("{}", fmt::join(run.lines, "\n"));
    EXPECT_EQ(test::read_file(dir / ("srv-" + stage) / "universe/worlds/default/chunks/511.region"), region);
  }
}

}  // namespace
}  // namespace vantrel::game::cli
