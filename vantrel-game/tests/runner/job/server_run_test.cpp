// Server runs driven end to end inside the test process: the fixture game server fetched
// or found installed, prepared, started, watched and stopped by a real job thread.
#include "game/runner/job/server_run.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/extensions/registry.hpp"
#include "game/protocol/event.hpp"
#include "game/runner/console_senders.hpp"
#include "game/runner/folder/runtime_lock.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/process_engine/output_pump.hpp"
#include "supervisor/restic/restore/journal.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/file_mode.hpp"
#include "support/free_port.hpp"
#include "support/planted_journal.hpp"
#include "support/server_job_harness.hpp"
#include "support/test_extension.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::event;
using protocol::Event;
using testing::events_of;
using testing::FixtureGame;
using testing::JobRun;

constexpr std::string_view kSecret = "hunter2-Adm1n";

// True while something accepts TCP connections on 127.0.0.1 at the port.
bool port_listens(std::uint16_t port) {
  supervisor::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A TCP listener on 127.0.0.1 held by the test itself.
supervisor::unique_fd occupy_port(std::uint16_t port) {
  supervisor::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// TCP sockets of this process connected to 127.0.0.1 at `port`, in any state.
std::size_t sockets_of_this_process_to(std::uint16_t port) {
  std::set<std::string> own;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (rem == remote && own.contains(inode)) ++count;
  }
  return count;
}

class ServerRun : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path runtime_root = dir / "runtimes";
  fs::path server_dir = dir / "server";
  std::uint16_t port = test::free_loopback_port();

  FixtureGame game(std::vector<std::string> args) {
    FixtureGame g;
    g.port = port;
    g.args = std::move(args);
    return g;
  }

  protocol::command::Start start_request(bool fetched) {
    protocol::command::Start start;
    start.server_id = "srv-1";
    start.server_dir = server_dir.string();
    start.runtime_root = runtime_root.string();
    start.server_name = "Test Server";
    start.settings["maxPlayers"] = core::json::Value(12);
    start.secrets["adminPassword"] = std::string(kSecret);
    start.secrets["unused"] = "";
    start.licence_accepted = true;
    start.runtime_fetched = fetched;
    return start;
  }

  // Every event as the worker would write it: the secret must be in none.
  static void expect_secret_nowhere(const std::vector<Event>& events) {
    for (const Event& event : events) {
      EXPECT_EQ(protocol::format_event_line(event).find(kSecret), std::string::npos)
          << protocol::format_event_line(event);
    }
  }

  static std::vector<std::string> log_lines(const std::vector<Event>& events) {
    std::vector<std::string> lines;
    for (const auto& log : events_of<ev::ServerLog>(events)) lines.push_back(log.line);
    return lines;
  }
};

TEST_F(ServerRun, FetchedServerStartsOnceReadyAndListeningAndStopsByItsStopPlan) {
  const testing::ArchiveServer archive(dir / "server.zip");

  FixtureGame g = game({"--line", "admin password is {secret:adminPassword}", "--line", "{setting:motd}",
                        "--ready-line", "Server ready"});
  g.url = archive.game.url;
  g.sha256 = archive.game.sha256;
  // A configuration the player edited before: what the runner does not set stays.
  fs::create_directories(server_dir);
  test::write_file(server_dir / "server.cfg", "# my notes\nview-distance=12\nmax-players=2\n");

  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(g)), start_request(false));
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  // Reported started only with the port open and after the marker line.
  EXPECT_TRUE(port_listens(port));
  EXPECT_EQ(run.state(), run_state::running);
  EXPECT_TRUE(run.has_console_input());
  {
    auto events = run.events();
    auto lines = log_lines(events);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Server ready"), lines.end());
  }

  run.request_stop();
  run.finish();
  EXPECT_EQ(run.state(), run_state::stopped);
  EXPECT_FALSE(run.has_console_input());

  const auto events = run.events();
  const auto tags = testing::event_tags(events);
  ASSERT_GE(tags.size(), 4u);
  EXPECT_EQ(tags.front(), "fetch-progress");
  const std::vector<std::string> closing(tags.end() - 4, tags.end());
  EXPECT_EQ(closing, (std::vector<std::string>{"fetch-complete", "server-ports", "server-started", "server-stopped"}));
  EXPECT_TRUE(events_of<ev::Error>(events).empty());
  EXPECT_EQ(events_of<ev::ServerPorts>(events).at(0).ports, (std::map<std::string, std::uint16_t>{{"game", port}}));
  EXPECT_EQ(events_of<ev::ServerStopped>(events).back(), (ev::ServerStopped{.server_id = "srv-1"}));

  const auto lines = log_lines(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "admin password is [redacted]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Welcome to Test Server!"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopping"), lines.end());  // the console's "stop" arrived
  expect_secret_nowhere(events);

  const std::string config = test::read_file(server_dir / "server.cfg");
  EXPECT_NE(config.find("# my notes\n"), std::string::npos) << config;
  EXPECT_NE(config.find("view-distance=12\n"), std::string::npos) << config;
  EXPECT_NE(config.find("max-players=12\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("max-players=2\n"), std::string::npos) << config;
  EXPECT_NE(config.find("motd=Welcome to Test Server"), std::string::npos) << config;
  EXPECT_NE(config.find(std::string("admin-password=") + std::string(kSecret)), std::string::npos) << config;
  EXPECT_EQ(test::read_file(server_dir / "eula.txt"), "eula=true\n");
  EXPECT_EQ(test::mode_of(server_dir / "eula.txt") & 0077, 0u);
  EXPECT_FALSE(port_listens(port));
}

// Every value the run treats as a secret, wherever the game prints it: inside a line, or
// across the point where a line too long to keep is cut.
TEST_F(ServerRun, SecretsNeverLeaveTheConsoleInTheClear) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  const std::string join_code = "xyzzy-4711-code";
  const std::size_t limit = supervisor::output_line_limit;
  FixtureGame g = game({"--line", "join code {setting:joinCode}", "--line", "admin {secret:adminPassword}", "--line",
                        std::string(limit - 4, 'a') + "{secret:adminPassword}tail", "--line",
                        std::string(limit - 5, 'b') + "{setting:joinCode}tail", "--ready-line", "Server ready"});
  core::json::Value descriptor = testing::fixture_game_descriptor(g);
  descriptor["settings"].push_back({{"key", "joinCode"}, {"label", "Join code"}, {"secret", true}});
  protocol::command::Start request = start_request(true);
  request.settings["joinCode"] = core::json::Value(join_code);

  JobRun run(testing::admitted_descriptor(descriptor), request);
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  run.request_stop();
  run.finish();

  const auto events = run.events();
  const auto lines = log_lines(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "join code [redacted]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "admin [redacted]"), lines.end());
  // Cut where the secret begins: none of it is left to be seen.
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(limit - 4, 'a') + " [truncated]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(limit - 5, 'b') + " [truncated]"), lines.end());
  for (const Event& event : events) {
    const std::string line = protocol::format_event_line(event);
    EXPECT_EQ(line.find(kSecret.substr(0, 4)), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find(join_code.substr(0, 4)), std::string::npos) << line.substr(0, 200);
  }
}

// A kept remote console connection does not outlive the run it was made for.
TEST_F(ServerRun, TheKeptConsoleConnectionEndsWithTheRun) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  const std::uint16_t rcon_port = test::free_loopback_port();
  core::json::Value descriptor = testing::fixture_game_descriptor(
      game({"--rcon", "{secret:adminPassword}", "--rcon-port", "{port:rcon}", "--ready-line", "Server ready"}));
  descriptor["ports"].push_back({{"name", "rcon"}, {"proto", "tcp"}, {"port", rcon_port}, {"expose", false}});
  descriptor["console"] = {{"via", "rcon"},
                           {"rcon", {{"protocol", "minecraft"}, {"port", "rcon"}, {"secret", "adminPassword"}}}};
  JobRun run(testing::admitted_descriptor(descriptor), start_request(true));
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());

  testing::EventCollector responses;
  auto sender = start_console_sender(ConsoleSend{
      .command = "list", .server_id = "srv-1", .req_id = "c-1", .status = run.status, .sink = responses.sink()});
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(sender->join().has_value());
  ASSERT_EQ(responses.events(),
            (std::vector<Event>{ev::ConsoleResponse{
                .server_id = "srv-1", .req_id = "c-1", .response = "There are 0 of a max of 20 players online:"}}));
  // One connection is kept for the next command. A command that found the kept one busy
  // for a moment (the run's own polling, on a loaded machine) uses one of its own, which
  // closes once its answer is in.
  EXPECT_TRUE(test::eventually([&] { return sockets_of_this_process_to(rcon_port) == 1; }))
      << "the connection is kept for the next command";

  run.request_stop();
  run.finish();
  EXPECT_TRUE(test::eventually([&] { return sockets_of_this_process_to(rcon_port) == 0; }));
}

TEST_F(ServerRun, SaveLinksAndTheRuntimeLockLastForTheRunOnly) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  FixtureGame g = game({"--print-env", "VANTREL_GAME_OWNER", "--ready-line", "Server ready"});
  g.save_mount = true;
  const auto descriptor = testing::admitted_descriptor(testing::fixture_game_descriptor(g));
  JobRun run(descriptor, start_request(true));
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  const fs::path link = runtime_root / "fixture" / "Saves";
  const fs::path record = runtime_root / ".vantrel-mounts-fixture.json";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(server_dir / "world"));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_FALSE(lock_game_runtime(fs::canonical(runtime_root), descriptor).has_value());
  // The whole tree runs under the recorded save owner, so a later job can end it.
  const auto lines = log_lines(run.events());
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(),
                   [](const std::string& l) { return l.starts_with("env VANTREL_GAME_OWNER=Global\\VantrelSave-"); }),
      lines.end());

  run.request_stop();
  run.finish();
  EXPECT_EQ(testing::event_tags(run.events()).back(), "server-stopped");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::is_directory(server_dir / "world"));
  EXPECT_TRUE(lock_game_runtime(fs::canonical(runtime_root), descriptor).has_value());
}

TEST_F(ServerRun, ServerThatExitsWithCodeThreeCrashesWithThatCodeAndItsTail) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  JobRun run(testing::admitted_descriptor(
                 testing::fixture_game_descriptor(game({"--line", "loading world", "--line", "fatal: world is damaged",
                                                        "--exit-code", "3", "--exit-after-output"}))),
             start_request(true));
  run.start();
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"error", "server-crashed"}));
  EXPECT_EQ(events_of<ev::Error>(events).at(0),
            (ev::Error{.server_id = "srv-1",
                       .code = "spawn_failed",
                       .message = "The game exited before it became ready. Check its last console lines."}));
  const auto crashed = events_of<ev::ServerCrashed>(events).at(0);
  EXPECT_EQ(crashed.code, 3);
  ASSERT_GE(crashed.tail.size(), 2u);
  EXPECT_EQ(crashed.tail[crashed.tail.size() - 2], "loading world");
  EXPECT_EQ(crashed.tail.back(), "fatal: world is damaged");
  EXPECT_EQ(run.state(), run_state::crashed);
}

// The crash tail holds the game's last words also when a helper it started keeps its
// console open after it died, and those words end without a newline.
TEST_F(ServerRun, ACrashTailKeepsTheLastWordsWhileAHelperHoldsTheConsoleOpen) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(
                 game({"--grandchildren", "1", "--line", "loading world", "--partial-line", "fatal: world is damaged",
                       "--exit-code", "3", "--exit-after-output"}))),
             start_request(true));
  run.start();
  run.finish();

  const auto crashed = events_of<ev::ServerCrashed>(run.events()).at(0);
  EXPECT_EQ(crashed.code, 3);
  ASSERT_GE(crashed.tail.size(), 2u);
  EXPECT_EQ(crashed.tail[crashed.tail.size() - 2], "loading world");
  EXPECT_EQ(crashed.tail.back(), "fatal: world is damaged");
}

TEST_F(ServerRun, ServerThatExitsOnItsOwnAfterStartingCrashesWithItsCodeAndNoError) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  JobRun run(testing::admitted_descriptor(
                 testing::fixture_game_descriptor(game({"--ready-line", "Server ready", "--exit-code", "3"}))),
             start_request(true));
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  // The game ends by itself (its own "stop", not the runner's).
  ASSERT_TRUE(run.send_console("stop"));
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(testing::event_tags(events),
            (std::vector<std::string>{"server-ports", "server-started", "server-crashed"}));
  const auto crashed = events_of<ev::ServerCrashed>(events).at(0);
  EXPECT_EQ(crashed.code, 3);
  ASSERT_FALSE(crashed.tail.empty());
  EXPECT_EQ(crashed.tail.back(), "stopping");
  EXPECT_EQ(run.state(), run_state::crashed);
}

TEST_F(ServerRun, ServerThatNeverPrintsItsMarkerTimesOutAndIsStopped) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  FixtureGame g = game({"--line", "still loading"});
  g.ready_timeout_ms = 700;
  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(g)), start_request(true));
  run.start();
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"error", "server-crashed"}));
  EXPECT_EQ(events_of<ev::Error>(events).at(0),
            (ev::Error{.server_id = "srv-1",
                       .code = "ready_timeout",
                       .message = "The game did not become ready on its declared ports in time."}));
  EXPECT_EQ(events_of<ev::ServerCrashed>(events).at(0).code, std::nullopt);
  const auto lines = log_lines(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopping"), lines.end());  // stopped by its stop plan
  EXPECT_EQ(run.state(), run_state::crashed);
}

TEST_F(ServerRun, ReadyLineWithoutItsDeclaredPortIsNeverStarted) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  FixtureGame g = game({"--ready-line", "Server ready"});
  g.listens = false;
  g.ready_timeout_ms = 6000;  // room for a loaded machine to print the line first
  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(g)), start_request(true));
  run.start();
  run.finish();

  const auto events = run.events();
  const auto lines = log_lines(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Server ready"), lines.end());
  EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"error", "server-crashed"}));
  EXPECT_EQ(events_of<ev::Error>(events).at(0).code, "ready_timeout");
  EXPECT_EQ(run.state(), run_state::crashed);
}

TEST_F(ServerRun, OccupiedDeclaredPortIsRefusedBeforeTheSpawn) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  auto holder = occupy_port(port);
  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(game({"--ready-line", "Server ready"}))),
             start_request(true));
  run.start();
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(events, (std::vector<Event>{ev::Error{.server_id = "srv-1",
                                                  .code = "port_unavailable",
                                                  .message = "Port " + std::to_string(port) +
                                                             " is already in use. Stop the other server and "
                                                             "try again."}}));
  EXPECT_FALSE(fs::exists(server_dir / "server.cfg"));
  EXPECT_EQ(run.state(), run_state::crashed);
}

TEST_F(ServerRun, StopWhileLoadingEndsStoppedWithoutAnError) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(game({"--line", "loading world"}))),
             start_request(true));
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerLog>());
  run.request_stop();
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"server-stopped"}));
  EXPECT_EQ(run.state(), run_state::stopped);
}

TEST_F(ServerRun, MissingProgramIsASpawnFailureWithoutCode) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  // The launcher is there but what it runs is not.
  test::write_file(runtime_root / "fixture" / "bin" / "server", "#!/nonexistent/interpreter\n");
  JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(game({}))), start_request(true));
  run.start();
  run.finish();

  const auto events = run.events();
  EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"error", "server-crashed"}));
  EXPECT_EQ(events_of<ev::Error>(events).at(0).code, "spawn_failed");
  EXPECT_EQ(events_of<ev::ServerCrashed>(events).at(0).code, std::nullopt);
}

void put_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// The journal of a restore into `folder` that replaced the world, ops.json and made the
// new folder config, with the copies it made as they stand now: the new one under its
// staged name or in place, the old one under its aside name or still in place.
void write_restore_journal(const fs::path& folder, bool complete) {
  namespace restic = supervisor::restic;
  restic::RestoreJournal journal;
  journal.complete = complete;
  journal.units = {{"world", "world.vantrel-restoring", "world.vantrel-replaced", {}, {}},
                   {"ops.json", "ops.json.vantrel-restoring", "ops.json.vantrel-replaced", {}, {}},
                   {"config", "config.vantrel-restoring", std::nullopt, {}, {}}};
  for (auto& unit : journal.units) {
    const auto here = [&](const std::string& name) { return restic::file_identity(folder / name); };
    unit.staged_identity = here(unit.staged) ? here(unit.staged) : here(unit.path);
    if (unit.aside) unit.aside_identity = here(*unit.aside) ? here(*unit.aside) : here(unit.path);
  }
  ASSERT_TRUE(restic::write_restore_journal(folder, journal));
}

TEST_F(ServerRun, WhatAnInterruptedRestoreLeftIsPutRightBeforeTheServerStarts) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string level;  // world/level.dat once the server has started
    std::string ops;    // ops.json
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"stopped between the world's two renames",
       [&] {
         put_file(server_dir / "world.vantrel-replaced" / "level.dat", "before");
         put_file(server_dir / "world.vantrel-restoring" / "level.dat", "restored");
         put_file(server_dir / "ops.json", "before");
         put_file(server_dir / "ops.json.vantrel-restoring", "restored");
         put_file(server_dir / "config.vantrel-restoring" / "new.toml", "new");
         write_restore_journal(server_dir, false);
       },
       "before", "before",
       "[Backup] A restore that was interrupted has been undone: the world is as it was before it."},
      {"stopped with everything in place",
       [&] {
         put_file(server_dir / "world" / "level.dat", "restored");
         put_file(server_dir / "world.vantrel-replaced" / "level.dat", "before");
         put_file(server_dir / "ops.json", "restored");
         put_file(server_dir / "ops.json.vantrel-replaced", "before");
         put_file(server_dir / "config" / "new.toml", "new");
         write_restore_journal(server_dir, true);
       },
       "restored", "restored", "[Backup] A restore that was interrupted has been finished."},
      {"a world set aside by a restore that kept no journal",
       [&] {
         put_file(server_dir / "world.vantrel-replaced" / "level.dat", "before");
         put_file(server_dir / "ops.json", "before");
       },
       "before", "before", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(server_dir);
    c.arrange();
    auto value = testing::fixture_game_descriptor(game({"--ready-line", "Server ready"}));
    value["saves"] = {{"paths", {"world", "Saves/extra"}}};
    JobRun run(testing::admitted_descriptor(value), start_request(true));
    run.start();
    ASSERT_TRUE(run.wait_for<ev::ServerStarted>()) << c.name;

    EXPECT_EQ(test::read_file(server_dir / "world" / "level.dat"), c.level) << c.name;
    EXPECT_EQ(test::read_file(server_dir / "ops.json"), c.ops) << c.name;
    EXPECT_EQ(fs::exists(server_dir / "config" / "new.toml"), c.level == "restored") << c.name;
    for (const auto& entry : fs::directory_iterator(server_dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".vantrel-restoring") || name.ends_with(".vantrel-replaced") ||
                   name == ".vantrel-restore-journal.json")
          << c.name << ": " << name;
    }
    const auto lines = log_lines(run.events());
    if (c.line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), *c.line), lines.end()) << c.name;
    }
    // The host, which never sees the descriptor, finds the game's saves recorded here.
    EXPECT_EQ(test::read_file(server_dir / ".vantrel-saves.json"), "{\"paths\":[\"world\",\"Saves/extra\"]}\n")
        << c.name;
    run.request_stop();
    run.finish();
  }
}

TEST_F(ServerRun, AnInterruptedRestoreThatCannotBePutRightKeepsTheServerFromStarting) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  struct Case {
    std::string name;
    std::string journal;
    std::string named;  // what the refusal names
    bool live_world;    // a world stands in place beside the one set aside
  };
  const Case cases[] = {
      {"a journal that names a path outside the folder",
       R"({"state":"placing","units":[{"path":"../elsewhere","staged":"../elsewhere.vantrel-restoring"}]})",
       ".vantrel-restore-journal.json, cannot be used", false},
      {"a journal that does not say what its restore made",
       R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring"}]})",
       "which copy of " + (server_dir / "world").string() + " that restore made", true},
      // "@world@" stands for the live world's own identity.
      {"a journal that records the live world as its new copy, made where there was none",
       R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring","stagedId":@world@}]})",
       (server_dir / "world").string() + " belongs to this folder's world", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(server_dir);
    put_file(server_dir / "world.vantrel-replaced" / "level.dat", "before");
    if (c.live_world) put_file(server_dir / "world" / "level.dat", "the live world");
    std::string journal = c.journal;
    if (const auto at = journal.find("@world@"); at != std::string::npos) {
      const auto live = supervisor::restic::file_identity(server_dir / "world");
      ASSERT_TRUE(live) << c.name;
      journal.replace(at, std::string_view("@world@").size(),
                      fmt::format(R"({{"dev":{},"ino":{}}})", live->device, live->inode));
    }
    test::plant_sealed_journal(server_dir, journal);
    const std::string planted = test::read_file(server_dir / ".vantrel-restore-journal.json");
    const auto world = test::tree_snapshot(server_dir / "world");
    JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(game({"--ready-line", "Server ready"}))),
               start_request(true));
    run.start();
    const bool refused = run.wait_for<ev::Error>();
    if (!refused) run.request_stop();
    run.finish();
    ASSERT_TRUE(refused) << c.name << ": started";

    const auto events = run.events();
    EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"error"})) << c.name;
    EXPECT_EQ(run.state(), run_state::crashed) << c.name;
    const auto error = events_of<ev::Error>(events).at(0);
    EXPECT_EQ(error.code, "spawn_failed") << c.name;
    EXPECT_TRUE(
        error.message.starts_with("A restore of this server's world was interrupted and what it left could not "
                                  "be put right ("))
        << error.message;
    EXPECT_NE(error.message.find(c.named), std::string::npos) << c.name << ": " << error.message;
    // What the person can do about it, sent to the world where it is: set aside, when
    // nothing stands in its place.
    const std::string check =
        c.live_world ? "Check the world in " + server_dir.string() +
                           ", then move .vantrel-restore-journal.json out of that folder to use the folder as it is."
                     : "Check the world in " + (server_dir / "world.vantrel-replaced").string() +
                           ", where the interrupted restore set it aside, then move .vantrel-restore-journal.json out "
                           "of " +
                           server_dir.string() +
                           " to use the folder as it is: Vantrel then puts the world back in its place first.";
    EXPECT_TRUE(
        error.message.ends_with("The server was not started, so that it does not run on part of a world. " + check))
        << error.message;
    // Nothing is put back on a guess while the journal stands, and the live world stays.
    EXPECT_EQ(test::read_file(server_dir / "world.vantrel-replaced" / "level.dat"), "before") << c.name;
    EXPECT_EQ(fs::exists(server_dir / "world"), c.live_world) << c.name;
    EXPECT_EQ(test::tree_snapshot(server_dir / "world"), world) << c.name;
    EXPECT_EQ(test::read_file(server_dir / ".vantrel-restore-journal.json"), planted) << c.name;
  }
}

// A journal the program did not seal for this folder (planted in any shape that would have
// the repair delete data, left by a version that did not seal, edited, sealed with another
// key, or copied from another server folder) keeps the server from starting, says which
// journal and what the person can do, and changes nothing in the folder or beside it.
TEST_F(ServerRun, AJournalVantrelDidNotSealKeepsTheServerFromStartingAndChangesNothing) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  const fs::path elsewhere = dir / "elsewhere";
  // The server folder and the other folder of the user's, byte for byte.
  const auto folders = [&] {
    auto tree = test::tree_snapshot(server_dir);
    for (auto& [path, entry] : test::tree_snapshot(elsewhere)) tree["../elsewhere/" + path] = std::move(entry);
    return tree;
  };
  for (const auto& forged : test::forged_journals()) {
    fs::remove_all(server_dir);
    fs::remove_all(elsewhere);
    test::make_journal_server_folder(server_dir);
    test::make_journal_server_folder(elsewhere);
    forged.plant(server_dir, elsewhere);
    const auto before = folders();
    JobRun run(testing::admitted_descriptor(testing::fixture_game_descriptor(game({"--ready-line", "Server ready"}))),
               start_request(true));
    run.start();
    const bool refused = run.wait_for<ev::Error>();
    if (!refused) run.request_stop();
    run.finish();
    ASSERT_TRUE(refused) << forged.name << ": started";

    const auto events = run.events();
    EXPECT_EQ(testing::event_tags(events), (std::vector<std::string>{"error"})) << forged.name;
    const auto error = events_of<ev::Error>(events).at(0);
    EXPECT_EQ(error.code, "spawn_failed") << forged.name;
    EXPECT_EQ(error.message,
              "A restore of this server's world was interrupted and what it left could not be put right (the record "
              "of an interrupted restore, " +
                  (server_dir / ".vantrel-restore-journal.json").string() +
                  ", cannot be used: it does not carry the seal that Vantrel puts on each journal it writes in this "
                  "folder, so it may have been made or changed by something else). The server was not started, so "
                  "that it does not run on part of a world. Check the world in " +
                  server_dir.string() +
                  ", then move .vantrel-restore-journal.json out of that folder to use the folder as it is.")
        << forged.name;
    // Byte for byte, but for the claim the start took on the folder.
    auto after = folders();
    for (const char* claim : {".vantrel-server.lock", ".vantrel-server-owner"}) {
      if (!before.contains(claim)) after.erase(claim);
    }
    EXPECT_EQ(after, before) << forged.name;
  }
}

// Whole runs of a game with an extension of the tests' own ("x"), whose watcher turns
// console lines into actions and records every call it gets.

using extensions::WatchAction;
namespace action = extensions::watch_action;

std::vector<ev::ServerLog> host_logs(const std::vector<Event>& events) {
  std::vector<ev::ServerLog> hosts;
  for (const auto& log : events_of<ev::ServerLog>(events)) {
    if (log.stream == "host") hosts.push_back(log);
  }
  return hosts;
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Says goodbye through the run's sink, so that the test sees where the call came.
void say_goodbye(const extensions::ExtensionContext& context, bool /*failed*/) {
  context.sink(extensions::host_tagged_message(context.server_id, "x says goodbye"));
}

TEST_F(ServerRun, TheExtensionWatchesTheConsoleAndTypesItsCommands) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  testing::TestExtensionScope extension({
      .on_line = [](std::string_view line) -> std::vector<WatchAction> {
        if (line != "needs a command") return {};
        return {action::ConsoleCommand{"echo typed by x"}, action::HostLine{"x noticed"}};
      },
      .on_stopped = say_goodbye,
  });
  JobRun run(testing::with_test_extension(testing::admitted_descriptor(
                 testing::fixture_game_descriptor(game({"--line", "hidden key {secret:adminPassword}", "--line",
                                                        "needs a command", "--ready-line", "Server ready"})))),
             start_request(true));
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  ASSERT_TRUE(test::eventually([&] { return has_line(log_lines(run.events()), "typed by x"); }));
  ASSERT_TRUE(extension.wait_until([](const testing::TestExtensionLog& log) { return !log.ready_flags.empty(); }));
  EXPECT_FALSE(extension.log().ready_flags.front()) << "first told that the server runs";
  run.request_stop();
  run.finish();

  const auto events = run.events();
  const auto lines = log_lines(events);
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("hidden"); }));
  const auto seen = extension.log().lines;
  EXPECT_TRUE(has_line(seen, "stdout: needs a command"));
  EXPECT_TRUE(has_line(seen, "stdout: Server ready"));
  EXPECT_TRUE(has_line(seen, "stdout: typed by x"));
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(),
                           [](const std::string& l) { return l.find("hidden") != std::string::npos; }));

  const auto hosts = host_logs(events);
  ASSERT_GE(hosts.size(), 2u);
  EXPECT_EQ(hosts.front().line, "x noticed");
  EXPECT_EQ(hosts.back().line, "x says goodbye");
  // The end-of-run call comes once, cleanly, before the closing event.
  EXPECT_EQ(extension.log().stopped_flags, std::vector<bool>{false});
  EXPECT_EQ(events[events.size() - 2], Event(extensions::host_tagged_message("srv-1", "x says goodbye")));
  EXPECT_EQ(testing::event_tags(events).back(), "server-stopped");
  EXPECT_TRUE(events_of<ev::Error>(events).empty());
}

// Where the run's console is a remote console, the extension's commands take it too.
TEST_F(ServerRun, TheExtensionsCommandsTakeTheRunsRemoteConsole) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  testing::TestExtensionScope extension({.on_line = [](std::string_view line) -> std::vector<WatchAction> {
    if (line != "Server ready") return {};
    return {action::ConsoleCommand{"echo typed by x"}};
  }});
  struct Case {
    const char* protocol;
    const char* flag;
    const char* port_flag;
  };
  for (const Case& c : {Case{"source", "--rcon", "--rcon-port"}, Case{"minecraft", "--rcon", "--rcon-port"},
                        Case{"webrcon", "--webrcon", "--webrcon-port"}}) {
    SCOPED_TRACE(c.protocol);
    const std::uint16_t rcon_port = test::free_loopback_port();
    core::json::Value descriptor =
        testing::fixture_game_descriptor(game({c.flag, "{secret:adminPassword}", c.port_flag, "{port:rcon}",
                                               "--remote-tag", "remote: ", "--ready-line", "Server ready"}));
    descriptor["ports"].push_back({{"name", "rcon"}, {"proto", "tcp"}, {"port", rcon_port}, {"expose", false}});
    descriptor["console"] = {{"via", "rcon"},
                             {"rcon", {{"protocol", c.protocol}, {"port", "rcon"}, {"secret", "adminPassword"}}}};
    JobRun run(testing::with_test_extension(testing::admitted_descriptor(descriptor)), start_request(true));
    run.start();
    EXPECT_TRUE(test::eventually([&] { return has_line(log_lines(run.events()), "remote: typed by x"); }));
    run.request_stop();
    run.finish();
  }
}

TEST_F(ServerRun, TheFirstFailureAnExtensionReportsIsTheRunsErrorAndStopsItOnce) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  testing::TestExtensionScope extension({
      .on_line = [](std::string_view line) -> std::vector<WatchAction> {
        if (line != "Server ready") return {};
        return {action::Fail{.code = RunnerErrorCode::account_not_allowed, .message = "This account may not host."},
                action::Fail{.code = RunnerErrorCode::extension_failed, .message = "A second problem."}};
      },
  });
  JobRun run(testing::with_test_extension(testing::admitted_descriptor(
                 testing::fixture_game_descriptor(game({"--ready-line", "Server ready"})))),
             start_request(true));
  run.start();
  run.finish();

  const auto events = run.events();
  const auto tags = testing::event_tags(events);
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(tags.end() - 2, tags.end()),
            (std::vector<std::string>{"error", "server-crashed"}));
  EXPECT_EQ(events_of<ev::Error>(events),
            (std::vector<ev::Error>{
                {.server_id = "srv-1", .code = "account_not_allowed", .message = "This account may not host."}}));
  EXPECT_EQ(events_of<ev::ServerCrashed>(events).at(0).code, std::nullopt);
  const auto lines = log_lines(events);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stopping"), 1) << "one stop plan, one console stop";
  EXPECT_EQ(extension.log().stopped_flags, std::vector<bool>{true});
  EXPECT_EQ(run.state(), run_state::crashed);
}

// A game whose marker never comes is started by its extension's answer.
TEST_F(ServerRun, AnExtensionThatFindsTheServerAnsweringStartsIt) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  testing::TestExtensionScope extension(
      {.ready = [](const extensions::AccessContext&) -> std::expected<bool, RunnerError> { return true; }}, true);
  FixtureGame g = game({"--line", "loading"});
  g.ready_marker = "a marker this game never prints";
  JobRun run(testing::with_test_extension(testing::admitted_descriptor(testing::fixture_game_descriptor(g))),
             start_request(true));
  const auto began = std::chrono::steady_clock::now();
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  run.request_stop();
  run.finish();

  const auto log = extension.log();
  ASSERT_EQ(log.ready_calls.size(), 1u);
  EXPECT_GE(log.ready_calls[0] - began, std::chrono::seconds(2));
  const auto events = run.events();
  const auto hosts = host_logs(events);
  EXPECT_EQ(std::count_if(
                hosts.begin(), hosts.end(),
                [](const ev::ServerLog& l) { return l.line == "Ready: the x extension found the server answering."; }),
            1);
  EXPECT_EQ(testing::event_tags(events),
            (std::vector<std::string>{"server-ports", "server-started", "server-stopped"}));
}

// The end-of-run call tells the extension whether the run failed: a crash, or a launch
// that was refused after the extension had prepared.
TEST_F(ServerRun, ACrashOrARefusedLaunchEndsTheExtensionAsFailed) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  {
    testing::TestExtensionScope extension({.on_stopped = say_goodbye});
    JobRun run(testing::with_test_extension(testing::admitted_descriptor(testing::fixture_game_descriptor(
                   game({"--ready-line", "Server ready", "--exit-code", "3", "--exit-after-output"})))),
               start_request(true));
    run.start();
    run.finish();
    EXPECT_EQ(extension.log().stopped_flags, std::vector<bool>{true});
    EXPECT_EQ(testing::event_tags(run.events()).back(), "server-crashed");
  }
  {
    testing::TestExtensionScope extension({.on_stopped = say_goodbye});
    auto holder = occupy_port(port);
    JobRun run(testing::with_test_extension(testing::admitted_descriptor(
                   testing::fixture_game_descriptor(game({"--ready-line", "Server ready"})))),
               start_request(true));
    run.start();
    run.finish();
    EXPECT_EQ(extension.log().stopped_flags, std::vector<bool>{true});
    const auto events = run.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Event(extensions::host_tagged_message("srv-1", "x says goodbye")));
    EXPECT_EQ(std::get<ev::Error>(events[1]).code, "port_unavailable");
  }
}

// Console lines wait while the watch loop holds the watcher in its ready call: none is
// lost, and they reach the watcher in order.
TEST_F(ServerRun, LinesThatComeWhileTheWatcherIsBusyAllReachIt) {
  testing::install_fixture_runtime(runtime_root, "fixture");
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  testing::TestExtensionScope extension({
      .on_ready = [entered, done = release->get_future().share()](bool running) -> std::vector<WatchAction> {
        if (!running) {
          entered->set_value();
          (void)done.wait_for(test::long_wait);
        }
        return {};
      },
  });
  // The marker comes only when the test types it.
  JobRun run(testing::with_test_extension(testing::admitted_descriptor(testing::fixture_game_descriptor(game({})))),
             start_request(true));
  run.start();
  std::shared_ptr<supervisor::ProcessEngine> console;
  ASSERT_TRUE(test::eventually([&] {
    console = run.console_input();
    return console && supervisor::send_server_command(*console, "echo Server ready").has_value();
  }));
  ASSERT_EQ(entered->get_future().wait_for(test::long_wait), std::future_status::ready);
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(supervisor::send_server_command(*console, "echo line " + std::to_string(i)).has_value());
  }
  // Time for the lines to reach the console path. They wait there for the watcher, so
  // none is shown yet; a slow machine can only make this pass for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto shown_meanwhile = log_lines(run.events());
  EXPECT_FALSE(std::any_of(shown_meanwhile.begin(), shown_meanwhile.end(),
                           [](const std::string& l) { return l.starts_with("line "); }));
  release->set_value();
  ASSERT_TRUE(extension.wait_until([](const testing::TestExtensionLog& log) {
    return std::count_if(log.lines.begin(), log.lines.end(),
                         [](const std::string& l) { return l.starts_with("stdout: line "); }) == 200;
  }));
  run.request_stop();
  run.finish();

  std::vector<std::string> numbered;
  for (const auto& line : extension.log().lines) {
    if (line.starts_with("stdout: line ")) numbered.push_back(line);
  }
  ASSERT_EQ(numbered.size(), 200u);
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(numbered[i - 1], "stdout: line " + std::to_string(i));
}

}  // namespace
}  // namespace vantrel::game::runner
