#include "game/cli/standalone.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/hosting.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/cli/probe_evidence.hpp"
#include "game/protocol/event.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/machine/probe.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

using test::run_game_program;

TEST(StandaloneOptions, ParseFlagsValuesAndTheirMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {{"g", "--json", "--json", "--accept-licence", "--runtime-fetched"}, ""},
      {{"g", "--java", "--json"}, ""},
      {{"g", "--java"}, "--java needs a value."},
      {{"g", "--server-id", "a", "--server-id", "b"}, "--server-id was supplied twice."},
      {{"g", "h"}, "Unknown argument: h"},
      {{"g", "-x"}, "Unknown argument: -x"},
      {{"g", "--features"}, "Unknown argument: --features"},
      {{"g", ""}, "Unknown argument: "},
      {{"-x", "--help"}, "Unknown argument: -x"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_standalone_options(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.args.back();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.error;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  auto parsed = parse_standalone_options({"--java", "--json", "game", "--observe-seconds", "-1"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->java, "--json");
  EXPECT_FALSE(parsed->json);
  EXPECT_EQ(parsed->descriptor, "game");
  EXPECT_EQ(parsed->observe_seconds, "-1");
  EXPECT_TRUE(parse_standalone_options({"a", "b", "--help"}).error().starts_with("Unknown argument"));
}

TEST(StandaloneOptions, ObservationTimeIsAWholeNumberUpToOneDay) {
  EXPECT_EQ(parse_observe_seconds("0").value(), 0u);
  EXPECT_EQ(parse_observe_seconds("+86400").value(), 86400u);
  const std::string not_number = "Observation time must be a whole number of seconds.";
  const std::string too_long = "Observation time must be at most one day.";
  for (std::string text : {"", "+", "-1", "5s", " 5", "1.5", "99999999999999999999999"}) {
    EXPECT_EQ(parse_observe_seconds(text).error(), not_number) << text;
  }
  EXPECT_EQ(parse_observe_seconds("86401").error(), too_long);
  EXPECT_EQ(parse_observe_seconds("18446744073709551615").error(), too_long);
}

TEST(RunnerOwnership, TokenNamesTheProcessAndTheClock) {
  EXPECT_EQ(ownership_token(1234, 1765000000, 5), "1234:SystemTime { tv_sec: 1765000000, tv_nsec: 5 }");
}

TEST(RunnerOwnership, TheLockIsExclusiveAndOnlyItsOwnTokenStopsARun) {
  test::TempDir dir;
  auto folder = dir / "servers/game";
  auto record = take_runner_ownership(folder);
  ASSERT_TRUE(record.has_value()) << record.error();
  std::string token = test::read_file(folder / ".vantrel-runner.lock");
  EXPECT_EQ(token, record->token);
  EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + ":SystemTime { tv_sec: "));
  EXPECT_TRUE(token.ends_with(" }"));

  auto second = take_runner_ownership(folder);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "A standalone runner already owns this folder. If it crashed, confirm it is stopped before removing "
            ".vantrel-runner.lock.");

  EXPECT_FALSE(stop_requested(*record));
  test::write_file(folder / ".vantrel-stop", token + "\n");
  EXPECT_FALSE(stop_requested(*record));
  test::write_file(folder / ".vantrel-stop", token);
  EXPECT_TRUE(stop_requested(*record));

  release_runner_ownership(*record);
  EXPECT_FALSE(std::filesystem::exists(folder / ".vantrel-stop"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".vantrel-runner.lock"));
  EXPECT_TRUE(take_runner_ownership(folder).has_value());

  test::write_file(dir / "plain-file", "x");
  EXPECT_EQ(take_runner_ownership(dir / "plain-file/sub").error(), "The server folder cannot be created.");
}

TEST(StandaloneStop, WritesTheStopFileAndWaitsForTheLockToGo) {
  test::TempDir dir;
  auto folder = dir / "server";
  auto record = take_runner_ownership(folder);
  ASSERT_TRUE(record.has_value());
  // Stands in for the runner: removes both markers once it sees its own token.
  std::thread runner([&] {
    ASSERT_TRUE(test::eventually([&] { return stop_requested(*record); }));
    release_runner_ownership(*record);
  });
  auto run = run_game_program({"stop", "ignored-positional", "--server-dir", folder.string(), "--json", "--server-id",
                               "mine", "--runtime-root", "x"});
  runner.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, protocol::format_event_line(protocol::event::ServerStopped{"mine", std::nullopt}));

  ASSERT_TRUE(take_runner_ownership(folder).has_value());
  std::thread plain_runner([&] {
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folder / ".vantrel-stop"); }));
    std::filesystem::remove(folder / ".vantrel-runner.lock");
  });
  run = run_game_program({"stop", "--server-dir", folder.string()});
  plain_runner.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "The standalone runner has stopped.\n");
}

TEST(StandaloneStop, NoOwnerNoStop) {
  test::TempDir dir;
  auto run = run_game_program({"stop", "--server-dir", dir.path().string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "No standalone runner owns this server folder.\n");
}

// A game folder with a catalogue entry whose requirements no computer meets.
struct DoctorFixture {
  test::TempDir dir;
  test::ProgramOptions options;
  core::json::Value descriptor;

  DoctorFixture() {
    auto value = core::json::parse_value(
        test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/direct.json"));
    descriptor = *value;
    descriptor["requires"]["ramMb"] = 1u << 30;
    // The free space is measured twice (here and by the program); with the drive nearly full a
    // disk requirement would be a problem whose figure can change in between.
    descriptor["requires"]["diskMb"] = 0u;
    descriptor["licence"] = core::json::Value{{"name", "Terms"}, {"url", "https://example.com/terms"}};
    std::filesystem::create_directories(dir / "games/blocked");
    test::write_file(dir / "games/blocked/game.json", core::json::write_compact(descriptor));
    options.working_dir = dir.path();
  }

  core::engine::HostingPlan plan() const {
    auto read = core::descriptor::deserialize_game_descriptor(descriptor);
    return core::engine::plan_hosting(*read, supervisor::probe_machine(dir / "runtime/games"), std::nullopt, false,
                                      std::nullopt);
  }
};

TEST(StandaloneDoctor, ReportsTheHostingPlansProblems) {
  DoctorFixture fixture;
  auto plan = fixture.plan();
  ASSERT_TRUE(plan.licence_notice.has_value());
  ASSERT_GE(plan.blockers.size(), 2u);

  auto run = run_game_program({"doctor", "blocked"}, fixture.options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "This computer is not ready to host this game.\n");
  core::json::Value problems(plan.blockers);
  core::json::Value warnings(plan.warnings);
  // Nested arrays are indented one level deeper than a value written alone.
  auto indent = [](std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.insert(at + 1, "  ");
    }
    return text;
  };
  std::string expected = "{\n  \"ok\": false,\n  \"problems\": " + indent(core::json::write_pretty(problems)) +
                         ",\n  \"warnings\": " + indent(core::json::write_pretty(warnings)) +
                         ",\n  \"runtimePresent\": false,\n  \"licence\": " +
                         core::json::write_compact(core::json::Value(*plan.licence_notice)) + "\n}\n";
  EXPECT_EQ(run.out, expected);
}

TEST(StandaloneDoctor, JsonGivesOneErrorLinePerProblem) {
  DoctorFixture fixture;
  auto plan = fixture.plan();
  auto run = run_game_program({"doctor", "blocked", "--json", "--server-id", "srv"}, fixture.options);
  EXPECT_EQ(run.status, 1);
  std::string expected;
  for (const auto& problem : plan.blockers) {
    std::string code = problem == *plan.licence_notice ? "licence_not_accepted" : "requires_unmet";
    expected += protocol::format_event_line(protocol::event::Error{"srv", code, problem, std::nullopt});
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_NE(expected.find("licence_not_accepted"), std::string::npos);
  EXPECT_TRUE(run.err.ends_with("This computer is not ready to host this game.\n"));
}

// A Java path typed relative to the current folder names the same Java as its full path:
// the check runs it, and the server would run it from its own folder.
TEST(StandaloneDoctor, ARelativeJavaIsTakenFromTheCurrentFolder) {
  test::TempDir dir;
  auto descriptor = core::json::parse_value(
      test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/java.json"));
  ASSERT_TRUE(descriptor.has_value());
  test::write_file(dir / "game.json", core::json::write_compact(*descriptor));
  test::make_java_root(dir / "runtime");
  const test::ProgramOptions here{.working_dir = dir.path(), .env_changes = {}};
  const std::string java_problem = "needs Java 21, and the Java this app provided";

  const auto whole = run_game_program(
      {"doctor", "game.json", "--json", "--java", (dir / "runtime/java-21/jdk/bin/java").string()}, here);
  EXPECT_EQ(whole.out.find(java_problem), std::string::npos) << whole.out;
  for (const std::string relative : {"runtime/java-21/jdk/bin/java", "./runtime/java-21/jdk/bin/java"}) {
    const auto run = run_game_program({"doctor", "game.json", "--json", "--java", relative}, here);
    EXPECT_EQ(run.out, whole.out) << relative;
    EXPECT_EQ(run.status, whole.status) << relative;
  }
  const auto missing = run_game_program({"doctor", "game.json", "--json", "--java", "runtime/no-java"}, here);
  EXPECT_NE(missing.out.find(java_problem + " is not there."), std::string::npos) << missing.out;
}

TEST(StandaloneRuns, ArgumentsAreCheckedInOrder) {
  DoctorFixture fixture;
  test::write_file(fixture.dir / "games/blocked/../lone.json", "3");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string detail = {};  // the stamped diagnostic line after the sentence, without its stamp
  };
  const std::vector<Case> cases = {
      {{"launch"}, "Choose a game descriptor or slug.\n"},
      {{"launch", "nothing"}, "Cannot read games/nothing/game.json.\n"},
      {{"launch", "games/lone.json"},
       "This game's descriptor cannot be read.\n",
       "games/lone.json: invalid type: integer `3`, expected struct GameDescriptor at line 1 column 1\n"},
      {{"fetch", "blocked", "--runtime-fetched"}, "--runtime-fetched is for a start: a fetch fetches.\n"},
      {{"doctor", "blocked", "--target", "linux-x64"},
       "--target is for fetch: a server runs on the platform it was fetched for.\n"},
      {{"launch", "blocked"}, "Accept this game's terms before downloading or starting its server.\n"},
      {{"fetch", "blocked", "--settings-file", "missing.json", "--accept-licence", "--observe-seconds", "86401"},
       "Observation time must be at most one day.\n"},
      {{"launch", "blocked", "--accept-licence", "--observe-seconds", "x"},
       "Observation time must be a whole number of seconds.\n"},
  };
  for (const auto& c : cases) {
    auto run = run_game_program(c.args, fixture.options);
    EXPECT_EQ(run.status, 1) << c.err;
    if (c.detail.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      ASSERT_TRUE(run.err.starts_with(c.err + "[")) << run.err;
      EXPECT_TRUE(run.err.ends_with("] " + c.detail)) << run.err;
    }
  }
  auto run = run_game_program({"launch", "blocked", "--json", "--server-id", "s"}, fixture.options);
  EXPECT_EQ(run.out, protocol::format_event_line(protocol::event::Error{
                         "s", "licence_not_accepted",
                         "Accept this game's terms before downloading or starting its server.", std::nullopt}));
}

}  // namespace
}  // namespace vantrel::game::cli

namespace vantrel::game::cli {
namespace {

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The fixture game server installed as a fetched runtime, with a descriptor that runs it.
struct FixtureGame {
  test::TempDir dir;
  test::ProgramOptions options;
  std::uint16_t port = free_port();

  // `more_args`: the game's arguments after its usual ones.
  explicit FixtureGame(bool installed = true, const std::vector<std::string>& more_args = {}) {
    auto runtime = dir / "rt/fixture";
    std::filesystem::create_directories(runtime);
    if (installed) {
      std::filesystem::copy_file(test::test_program("fixture_game_server"), runtime / "server");
      test::write_file(runtime / ".vantrel-build", "fixture-1\n");
    }
    std::vector<std::string> game_args = {"--tcp", "{port:game}", "--line", "hello", "--ready-line", "READY"};
    game_args.insert(game_args.end(), more_args.begin(), more_args.end());
    core::json::Value descriptor = {
        {"schema", 0},
        {"id", "fixture"},
        {"name", "Fixture"},
        {"hosts", {"linux-x64"}},
        {"platforms",
         {{"linux-x64",
           {{"runtime",
             {{"source", "direct"}, {"url", "https://fixture.invalid/server.tar"}, {"sha256", std::string(64, '0')}}},
            {"launch", {{"exe", "server"}, {"args", game_args}}}}}}},
        {"ready", {{"marker", "READY"}, {"timeoutMs", 60000}}},
        {"console", {{"via", "stdin"}}},
        {"stop", {{"via", "console"}, {"command", "stop"}, {"graceMs", 20000}}},
        {"ports", {{{"name", "game"}, {"proto", "tcp"}, {"port", port}}}},
    };
    test::write_file(dir / "game.json", core::json::write_compact(descriptor));
    options.working_dir = dir.path();
  }

  std::vector<std::string> args(std::string subcommand, std::vector<std::string> more = {}) const {
    std::vector<std::string> all = {subcommand,       "game.json", "--accept-licence", "--runtime-fetched",
                                    "--runtime-root", "rt",        "--server-dir",     "srv"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
};

// A launch running in the background with its standard output read line by line.
struct BackgroundRun {
  supervisor::ChildProcess child;
  std::unique_ptr<test::LineReader> lines;

  BackgroundRun(const FixtureGame& game, const std::vector<std::string>& args) {
    supervisor::ChildCommand command;
    command.program = VANTREL_GAME_EXE;
    command.args = args;
    command.working_dir = game.dir.path();
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::null;
    command.stdin_mode = supervisor::Stdio::null;
    auto spawned = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(spawned.has_value());
    child = std::move(*spawned);
    lines = std::make_unique<test::LineReader>(child.stdout_pipe.get());
  }

  // Every line until the end of output.
  std::vector<std::string> rest() {
    std::vector<std::string> all;
    while (auto line = lines->next()) all.push_back(*line);
    return all;
  }

  int status() {
    auto status = child.handle->wait();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  // A run that a failed test left going is not left behind.
  ~BackgroundRun() {
    if (!child.handle) return;
    (void)child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child.handle->wait();
  }
};

std::string started_line() { return protocol::format_event_line(protocol::event::ServerStarted{"fixture"}); }

TEST(StandaloneLaunch, RunsInTheForegroundUntilAStopFromAnotherShell) {
  FixtureGame game;
  BackgroundRun launch(game, game.args("launch"));
  ASSERT_TRUE(launch.lines->until_prefix("hello").has_value());  // console lines as plain text
  auto started = launch.lines->until_prefix("{\"event\":\"server-started\"");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started + "\n", started_line());

  auto second = run_game_program(game.args("launch"), game.options);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "A standalone runner already owns this folder. If it crashed, confirm it is stopped before removing "
            ".vantrel-runner.lock.\n");

  auto stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "The standalone runner has stopped.\n");
  auto rest = launch.rest();
  EXPECT_EQ(launch.status(), 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "{\"event\":\"shutdown-complete\"}");
  EXPECT_NE(std::find(rest.begin(), rest.end(), "{\"event\":\"server-stopped\",\"serverId\":\"fixture\"}"), rest.end());
  EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock"));
  EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-stop"));
}

TEST(StandaloneLaunch, JsonPrintsEveryEventAsTheWorkerWould) {
  FixtureGame game;
  BackgroundRun launch(game, game.args("launch", {"--json", "--server-id", "mine"}));
  auto ready = launch.lines->until_prefix("{\"event\":\"server-started\"");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "{\"event\":\"server-started\",\"serverId\":\"mine\"}");
  ASSERT_EQ(::kill(launch.child.handle->pid(), SIGINT), 0);
  auto rest = launch.rest();
  EXPECT_EQ(launch.status(), 0);
  for (const auto& line : rest) EXPECT_TRUE(protocol::parse_event_line(line).has_value()) << line;
  EXPECT_NE(std::find(rest.begin(), rest.end(), "{\"event\":\"server-stopped\",\"serverId\":\"mine\"}"), rest.end());
  EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock"));
}

TEST(StandaloneLaunch, SettingsAndSecretsMustBeObjectsAndTheFolderIsReleased) {
  FixtureGame game;
  test::write_file(game.dir / "list.json", "[1]");
  test::write_file(game.dir / "numbers.json", "{\"a\":\"x\",\"b\":2}");
  test::write_file(game.dir / "strings.json", "{\"a\":\"x\"}");
  struct Case {
    std::vector<std::string> more;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--settings-file", "list.json"}, "Settings must be an object.\n"},
      {{"--settings-file", "absent.json"}, "Cannot read absent.json.\n"},
      {{"--secrets-file", "list.json"}, "Secrets must be an object of strings.\n"},
      {{"--settings-file", "strings.json", "--secrets-file", "numbers.json"},
       "Secrets must be an object of strings.\n"},
  };
  for (const auto& c : cases) {
    auto run = run_game_program(game.args("launch", c.more), game.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(std::filesystem::is_directory(game.dir / "srv"));
    EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock"));
  }
}

// A launch whose terminal is a real one: a session of its own with a pseudo-terminal as its
// controlling terminal and as its standard streams, as a shell runs it in the foreground.
// The test keeps the terminal's own side open too, so what waits to be read there can be
// counted after the launch has ended.
struct TerminalRun {
  int terminal = -1;  // the side the launch has as its terminal
  int keyboard = -1;  // the side a terminal window writes typed keys into and reads from
  pid_t pid = -1;
  std::thread reader;
  std::mutex shown_mutex;
  std::string shown;  // guarded by shown_mutex: what the launch wrote to its terminal

  TerminalRun(const FixtureGame& game, const std::vector<std::string>& args) {
    if (::openpty(&keyboard, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pty");
    std::vector<std::string> words = {VANTREL_GAME_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string folder = game.dir.path().string();
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(terminal, TIOCSCTTY, 0);
      ::dup2(terminal, 0);
      ::dup2(terminal, 1);
      ::dup2(terminal, 2);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    reader = std::thread([this] {
      char buffer[4096];
      while (true) {
        const ssize_t n = ::read(keyboard, buffer, sizeof buffer);
        if (n <= 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard lock(shown_mutex);
        shown.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  bool has_shown(std::string_view text) {
    std::lock_guard lock(shown_mutex);
    return shown.find(text) != std::string::npos;
  }

  // Bytes typed into the terminal that nobody has read.
  int waiting_input() const {
    int count = -1;
    ::ioctl(terminal, FIONREAD, &count);
    return count;
  }

  int wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ~TerminalRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(terminal);  // the reader's read ends once no one holds this side
    if (reader.joinable()) reader.join();
    ::close(keyboard);
  }
};

// The terminal only shows the console: a line typed there while the server runs is not
// left for the shell to run once the launch has ended.
TEST(StandaloneLaunch, LinesTypedIntoItsTerminalAreNotLeftForTheShell) {
  FixtureGame game;
  TerminalRun launch(game, game.args("launch", {"--json"}));
  ASSERT_TRUE(test::eventually([&] { return launch.has_shown("\"server-started\""); }, test::long_wait));

  const std::string typed = "echo typed-line-ran\n";
  ASSERT_EQ(::write(launch.keyboard, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ASSERT_TRUE(test::eventually([&] { return launch.waiting_input() > 0; }, test::long_wait))
      << "the typed line reaches the terminal's input";

  auto stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(launch.wait(), 0);
  EXPECT_EQ(launch.waiting_input(), 0) << "the typed line would run in the shell";
}

// A lock file whose run has ended is answered at once, without a stop request that nobody
// would ever take: a launch killed outright, and a token whose process id another process
// has taken since.
TEST(StandaloneStop, ALockLeftByARunThatEndedIsAnsweredAtOnce) {
  const std::string nothing_running =
      "No standalone runner is running in this server folder: the run that left .vantrel-runner.lock has ended, so "
      "the file can be removed.\n";
  FixtureGame game;
  {
    BackgroundRun launch(game, game.args("launch"));
    ASSERT_TRUE(launch.lines->until_prefix("{\"event\":\"server-started\"").has_value());
    ASSERT_EQ(launch.child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); }), 0);
    EXPECT_EQ(launch.status(), -1);
  }
  ASSERT_TRUE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock"));
  auto stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, nothing_running);
  EXPECT_EQ(stop.out, "");
  EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-stop"));

  // This test's own process, live, but started long after a token of 1970 was written.
  test::TempDir dir;
  test::write_file(dir / ".vantrel-runner.lock", ownership_token(::getpid(), 1, 0));
  stop = run_game_program({"stop", "--server-dir", dir.path().string()});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, nothing_running);
}

// A game writes its own server folder, so it can leave a pipe where a launch reads the
// folder's owner record: the launch starts the server all the same, and a stop from another
// shell is answered.
TEST(StandaloneLaunch, APipeAtTheOwnerRecordHoldsUpNeitherTheLaunchNorItsStop) {
  FixtureGame game;
  std::filesystem::create_directories(game.dir / "srv");
  test::PlantedFifo owner(game.dir / "srv/.vantrel-server-owner");
  BackgroundRun launch(game, game.args("launch"));
  ASSERT_TRUE(launch.lines->until_prefix("{\"event\":\"server-started\"")) << "the launch waited on the pipe";
  test::ProgramRun stop;
  EXPECT_TRUE(test::ends_without_waiting_on(owner.path(), [&] {
    stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
  }));
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "The standalone runner has stopped.\n");
  (void)launch.rest();
  EXPECT_EQ(launch.status(), 0);
}

// A pipe, a socket, a link or a folder where the runner's lock would be is no runner: the
// stop says so at once, naming what is there, and a link is not followed to the file it
// leads to. A launch is refused by the same sentence rather than told a runner owns the
// folder.
TEST(StandaloneStop, AnythingButAFileInTheLocksPlaceIsNoRunnerAndIsNamed) {
  for (test::Planted kind : test::every_planted_kind()) {
    FixtureGame game;
    std::filesystem::create_directories(game.dir / "srv");
    // A token a stop that followed the link would read: one of a run long over.
    test::OutsideFile outside(game.dir / "outside", ownership_token(1, 1, 0));
    const std::filesystem::path lock = game.dir / "srv/.vantrel-runner.lock";
    test::plant(kind, lock, outside.path());
    const std::string named = "srv/.vantrel-runner.lock is not a regular file (" + test::planted_words(kind) +
                              "); move it out of the server folder and try again.\n";
    test::ProgramRun stop;
    EXPECT_TRUE(test::ends_without_waiting_on(lock, [&] {
      stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
    })) << test::planted_words(kind);
    EXPECT_EQ(stop.status, 1) << test::planted_words(kind);
    EXPECT_EQ(stop.err, "No standalone runner owns this server folder. " + named) << test::planted_words(kind);
    EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-stop")) << test::planted_words(kind);

    auto launch = run_game_program(game.args("launch"), game.options);
    EXPECT_EQ(launch.status, 1) << test::planted_words(kind);
    EXPECT_EQ(launch.err, named) << test::planted_words(kind);
    EXPECT_TRUE(test::still_planted(kind, lock)) << test::planted_words(kind);
    EXPECT_TRUE(outside.unchanged()) << test::planted_words(kind);
  }
}

// A game or a mod can put anything at the stop file's name. A link, a pipe or a socket
// holds nothing of the user's: the stop request replaces it, the file a link leads to is
// left as it was, and the server stops. A folder may hold the user's files: it is left as
// it is, with them, and the stop is refused by its name.
TEST(StandaloneStop, TheRequestReplacesALinkPipeOrSocketAtItsNameAndNamesAFolder) {
  for (test::Planted kind : test::every_planted_kind()) {
    FixtureGame game;
    std::filesystem::create_directories(game.dir / "srv");
    test::OutsideFile outside(game.dir / "outside");
    const std::filesystem::path stop_file = game.dir / "srv/.vantrel-stop";
    test::plant(kind, stop_file, outside.path());
    BackgroundRun launch(game, game.args("launch"));
    ASSERT_TRUE(launch.lines->until_prefix("{\"event\":\"server-started\"")) << test::planted_words(kind);

    test::ProgramRun stop;
    EXPECT_TRUE(test::ends_without_waiting_on(stop_file, [&] {
      stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
    })) << test::planted_words(kind);
    if (kind == test::Planted::folder) {
      EXPECT_EQ(stop.status, 1) << stop.out;
      EXPECT_EQ(stop.err,
                "The stop request could not be saved. srv/.vantrel-stop is not a regular file (a folder); move it out "
                "of the server folder and try again.\n");
    } else {
      EXPECT_EQ(stop.status, 0) << test::planted_words(kind) << ": " << stop.err;
      EXPECT_EQ(stop.out, "The standalone runner has stopped.\n") << test::planted_words(kind);
    }
    // A launch the stop did not reach is stopped as Ctrl-C would.
    if (stop.status != 0) {
      EXPECT_EQ(::kill(launch.child.handle->pid(), SIGINT), 0);
    }
    (void)launch.rest();
    EXPECT_EQ(launch.status(), 0) << test::planted_words(kind);
    EXPECT_TRUE(outside.unchanged()) << test::planted_words(kind);
    EXPECT_EQ(test::still_planted(kind, stop_file), kind == test::Planted::folder) << test::planted_words(kind);
    EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock")) << test::planted_words(kind);
  }
}

// The records a launch keeps in its server folder, with something other than a regular file
// at their names. The folder's lock is never replaced (another run may hold it), so
// anything there refuses the launch by its name; so does a folder at the owner record,
// which the run's record cannot be renamed over. A link at the owner record is replaced
// by the run's own, and the file it leads to is left as it was.
TEST(StandaloneLaunch, ARecordOfTheServerFolderThatIsNotARegularFileIsNamedOrReplaced) {
  struct Case {
    std::string name;
    test::Planted kind;
    bool refused;
  };
  std::vector<Case> cases;
  for (test::Planted kind : test::every_planted_kind()) cases.push_back({".vantrel-server.lock", kind, true});
  cases.push_back({".vantrel-server-owner", test::Planted::folder, true});
  cases.push_back({".vantrel-server-owner", test::Planted::link, false});
  for (const auto& c : cases) {
    const std::string row = c.name + " " + test::planted_words(c.kind);
    FixtureGame game;
    std::filesystem::create_directories(game.dir / "srv");
    test::OutsideFile outside(game.dir / "outside");
    const std::filesystem::path record = game.dir / "srv" / c.name;
    test::plant(c.kind, record, outside.path());
    if (c.refused) {
      test::ProgramRun launch;
      EXPECT_TRUE(test::ends_without_waiting_on(record, [&] {
        launch = run_game_program(game.args("launch"), game.options);
      })) << row;
      EXPECT_EQ(launch.status, 1) << row;
      const std::string named = "/srv/" + c.name + " is not a regular file (" + test::planted_words(c.kind) +
                                "); move it out of the server folder and try again.\n";
      EXPECT_NE(launch.err.find(named), std::string::npos) << row << ": " << launch.err;
      EXPECT_TRUE(launch.err.ends_with("The game operation failed; see the reported error.\n")) << row;
      EXPECT_TRUE(test::still_planted(c.kind, record)) << row;
    } else {
      BackgroundRun launch(game, game.args("launch"));
      ASSERT_TRUE(launch.lines->until_prefix("{\"event\":\"server-started\"")) << row;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record))) << row;
      auto stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
      EXPECT_EQ(stop.status, 0) << row << ": " << stop.err;
      (void)launch.rest();
      EXPECT_EQ(launch.status(), 0) << row;
    }
    EXPECT_TRUE(outside.unchanged()) << row;
  }
}

// A process held in its exit by this test, as one in uninterruptible sleep would be: traced
// with PTRACE_O_TRACEEXIT, it stops on its way out (killed or not) and stays there, its
// files and sockets still open, until it is let go. Empty when this system lets no
// process trace another.
class HeldInItsExit {
 public:
  static std::optional<HeldInItsExit> trace(pid_t pid) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) != 0) return std::nullopt;
    return HeldInItsExit(pid);
  }
  HeldInItsExit(HeldInItsExit&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  HeldInItsExit& operator=(HeldInItsExit&&) = delete;
  ~HeldInItsExit() { release(); }

  // Lets it finish its exit, killed first should it not be on its way out yet.
  void release() {
    if (pid_ == 0) return;
    (void)::kill(pid_, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, __WALL), pid_);
    EXPECT_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_EXIT << 8)) << "not held in its exit";
    EXPECT_EQ(::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr), 0);
    pid_ = 0;
  }

 private:
  explicit HeldInItsExit(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A process of the game that cannot be ended (held in its exit, here by a tracer) keeps
// the game's ports. The run cannot end its server, and the launch says so and fails; so
// does the stop that asked for that end, with the same code and sentence, instead of
// saying that the server has stopped. Once the process is let go, the ports are free.
TEST(StandaloneStop, AGameThatCannotBeEndedFailsTheLaunchAndTheStopWithTheSameSentence) {
  // The helper the game starts keeps the game's port, and one of its own.
  FixtureGame game(true, {"--daemon", "--daemon-keeps-ports"});
  BackgroundRun launch(game, game.args("launch", {"--json"}));
  std::optional<int> helper_pid;
  std::optional<std::uint16_t> helper_port;
  while (auto line = launch.lines->next()) {
    const auto event = nlohmann::json::parse(*line, nullptr, false);
    const std::string text = event.value("line", "");
    if (text.starts_with("daemon ")) {
      std::istringstream words(text.substr(7));
      int pid = 0;
      std::uint16_t port = 0;
      words >> pid >> port;
      helper_pid = pid;
      helper_port = port;
    }
    if (event.value("event", "") == "server-started") break;
  }
  ASSERT_TRUE(helper_pid && helper_port) << "the game's helper did not start";
  std::optional<HeldInItsExit> held = HeldInItsExit::trace(*helper_pid);
  if (!held) {
    const int error = errno;
    EXPECT_EQ(run_game_program({"stop", "--server-dir", "srv"}, game.options).status, 0);
    (void)launch.rest();
    GTEST_SKIP() << "this system lets no process trace another: " << std::strerror(error);
  }

  const std::string sentence = "The game could not be inspected or stopped safely. This run cannot continue.";
  const std::string error_line =
      protocol::format_event_line(protocol::event::Error{"fixture", "port_inspection_failed", sentence, std::nullopt});
  auto stop = run_game_program({"stop", "--server-dir", "srv", "--json", "--server-id", "fixture"}, game.options);
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, error_line);
  EXPECT_EQ(stop.err, sentence + "\n");

  auto rest = launch.rest();
  EXPECT_EQ(launch.status(), 1);
  EXPECT_NE(std::find(rest.begin(), rest.end(), error_line.substr(0, error_line.size() - 1)), rest.end())
      << fmt::format("{}", fmt::join(rest, "\n"));
  EXPECT_TRUE(std::any_of(rest.begin(), rest.end(),
                          [](const std::string& line) { return line.starts_with("{\"event\":\"server-crashed\""); }));
  for (const auto& line : rest) EXPECT_FALSE(line.starts_with("{\"event\":\"server-stopped\"")) << line;
  EXPECT_FALSE(test::tcp_port_takes_listener(game.port)) << "the game's port is free: the helper has ended";
  EXPECT_FALSE(test::tcp_port_takes_listener(*helper_port));

  held->release();
  EXPECT_TRUE(test::eventually(
      [&] { return test::tcp_port_takes_listener(game.port) && test::tcp_port_takes_listener(*helper_port); }));
}

// A start that finds no installed server says which files it looked for: the server
// program where the runtime goes and the build marker beside it.
TEST(StandaloneLaunch, AMissingRuntimeNamesTheFilesItLookedFor) {
  FixtureGame game(false);
  const std::string folder = (game.dir / "rt/fixture").string();
  struct Case {
    bool program_in_place;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {false, folder + "/server, " + folder + "/.vantrel-build"},
      {true, folder + "/.vantrel-build"},
  };
  for (const auto& c : cases) {
    if (c.program_in_place) {
      std::filesystem::copy_file(test::test_program("fixture_game_server"), game.dir / "rt/fixture/server");
    }
    auto run = run_game_program(game.args("launch"), game.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\nThis game's server has not been downloaded yet. Try starting it again.\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("] [fixture] No installed server in " + folder + "; missing: " + c.missing + ".\n"),
              std::string::npos)
        << run.err;
  }
}

// The game.json named on the command line is the user's own: a placeholder it gets wrong
// is named with the field that holds it and how to correct it, by a launch, a probe and
// the doctor. The same descriptor in a worker's start request is the app's own, and keeps
// the sentence that says so.
TEST(StandaloneLaunch, AnUnknownPlaceholderInTheUsersDescriptorIsNamedWithItsField) {
  const FixtureGame game(true, {"--name={servername}"});
  const std::string users =
      R"(this game's descriptor uses "{servername}" in platforms.linux-x64.launch.args[6] ("--name={servername}"), )"
      R"(which is not a placeholder Vantrel knows. Correct it there to one that it knows ({setting:KEY}, {port:NAME}, )"
      R"({secret:NAME}, {extension:NAME}, {serverName}, {serverDir}, {runtimeDir}, {bindAddress}, {host}); a "{" )"
      R"(meant as text is written "{{".)";
  const auto error_line = [](std::string code, std::string message) {
    return protocol::format_event_line(protocol::event::Error{"fixture", std::move(code), std::move(message), {}});
  };

  for (const std::string subcommand : {"launch", "probe"}) {
    const auto run = run_game_program(game.args(subcommand), game.options);
    EXPECT_EQ(run.status, 1) << subcommand;
    EXPECT_EQ(run.err, users + "\n") << subcommand;
  }
  const auto json = run_game_program(game.args("launch", {"--json"}), game.options);
  EXPECT_EQ(json.out, error_line("descriptor_invalid", users));
  const auto doctor = run_game_program({"doctor", "game.json", "--json", "--accept-licence"}, game.options);
  EXPECT_EQ(doctor.status, 1);
  EXPECT_NE(doctor.out.find(error_line("requires_unmet", users)), std::string::npos) << doctor.out;

  const std::string start =
      fmt::format(R"({{"cmd":"start","serverId":"fixture","descriptor":{},"serverDir":"srv","runtimeRoot":"rt",)"
                  R"("licenceAccepted":true,"runtimeFetched":true}})",
                  test::read_file(game.dir / "game.json"));
  const auto worker = test::run_program(
      "/bin/sh",
      {"-c", R"(printf '%s\n' '{"cmd":"hello","protocol":1}' "$1" | exec "$0" supervise)", VANTREL_GAME_EXE, start},
      game.options);
  EXPECT_NE(worker.out.find(error_line(
                "descriptor_invalid",
                R"(this game's descriptor uses "{servername}" in "--name={servername}", which is not a placeholder )"
                R"(Vantrel knows. The file is part of the app, so this is a bug in Vantrel rather than something you )"
                R"(can fix.)")),
            std::string::npos)
      << worker.out << worker.err;
}

TEST(StandaloneProbe, WritesItsEvidenceAndPassesACleanRun) {
  FixtureGame game;
  auto run = run_game_program(game.args("probe", {"--observe-seconds", "0", "--evidence", "ev"}), game.options);
  EXPECT_EQ(run.status, 0) << run.err;
  auto evidence = core::json::parse_value(test::read_file(game.dir / "ev/probe.json"));
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ((*evidence)["game"], "fixture");
  EXPECT_EQ((*evidence)["host"], "linux-x64");
  EXPECT_EQ((*evidence)["guest"], nullptr);
  EXPECT_EQ((*evidence)["ok"], true);
  EXPECT_EQ((*evidence)["ready"], true);
  EXPECT_EQ((*evidence)["stopped"], true);
  EXPECT_TRUE((*evidence)["network"].is_object());
  EXPECT_EQ((*evidence)["unverified"].size(), 4u);
  const auto& events = (*evidence)["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (core::json::Value{{"event", "shutdown-complete"}}));
  EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock"));
}

// The example descriptor of a Minetest server (a server without a console), set up as the
// README has a newcomer set one up: its program put where the runtime goes with a build
// marker, ready to be probed by its slug from a folder holding a copy of `examples/games`.
// The fixture game stands in for the server program: like the real one it listens where
// the configuration file that the descriptor writes says, keeps its log in
// `$HOME/.minetest`, and tells when an interrupt stops it. It also prints what it was
// given ("home …", "world …", and the configuration's "server_name …" and "max_users …").
struct MinetestExample {
  test::TempDir dir;
  std::uint16_t port = test::free_loopback_port();  // the only change: a port no other test holds
  test::ProgramOptions options;

  MinetestExample() {
    std::filesystem::copy(std::filesystem::path(VANTREL_SOURCE_ROOT) / "examples/games", dir / "games",
                          std::filesystem::copy_options::recursive);
    auto descriptor = core::json::parse_value(test::read_file(dir / "games/minetest/game.json"));
    EXPECT_TRUE(descriptor.has_value());
    if (!descriptor) return;
    (*descriptor)["ports"][0]["port"] = port;
    test::write_file(dir / "games/minetest/game.json", core::json::write_pretty(*descriptor));

    const auto runtime = dir / "runtime/games/minetest";
    std::filesystem::create_directories(runtime);
    test::write_executable(runtime / "minetestserver",
                           "#!/bin/sh\n"
                           "config= port= world=\n"
                           "while [ $# -gt 0 ]; do\n"
                           "  case \"$1\" in\n"
                           "    --config) config=$2; shift ;;\n"
                           "    --port) port=$2; shift ;;\n"
                           "    --world) world=$2; shift ;;\n"
                           "  esac\n"
                           "  shift\n"
                           "done\n"
                           "setting() { sed -n \"s/^$1 *= *//p\" \"$config\"; }\n"
                           "bind=$(setting bind_address)\n"
                           "bind=${bind:-0.0.0.0}\n"
                           "mkdir -p \"$HOME/.minetest\" && echo 'Server: starting' > \"$HOME/.minetest/debug.txt\"\n"
                           "exec '" +
                               test::test_program("fixture_game_server") +
                               "' --listen-address \"$bind\" --udp \"$port\""
                               " --line \"home $HOME\" --line \"world $world\""
                               " --line \"server_name $(setting server_name)\""
                               " --line \"max_users $(setting max_users)\""
                               " --interrupt-line 'Server: Shutting down'"
                               " --ready-line \"Server for gameid=\\\"minetest\\\" listening "
                               "on $bind:$port.\"\n");
    test::write_file(runtime / ".vantrel-build", "000000000000\n");
    options.working_dir = dir.path();
  }

  // `probe` of the example with `extra` arguments; its evidence, or null when it has none.
  core::json::Value probe(std::vector<std::string> extra, test::ProgramRun& run) const {
    std::vector<std::string> args = {"probe", "minetest", "--accept-licence", "--runtime-fetched", "--observe-seconds",
                                     "0",     "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    run = run_game_program(args, options);
    auto evidence = core::json::parse_value(test::read_file(dir / "evidence/linux-x64/probe.json"));
    return evidence ? std::move(*evidence) : core::json::Value();
  }
};

// Whether the evidence holds the console line `line`.
bool evidence_says(const core::json::Value& evidence, const std::string& line) {
  if (!evidence.is_object() || !evidence.contains("events")) return false;
  const auto& events = evidence["events"];
  return std::any_of(events.begin(), events.end(), [&](const core::json::Value& event) {
    return event["event"] == "server-log" && event["line"] == line;
  });
}

TEST(StandaloneProbe, TheExampleServerWithoutAConsoleListensOnLoopbackAndStopsOnAnInterrupt) {
  MinetestExample example;
  test::ProgramRun run;
  const core::json::Value evidence = example.probe({}, run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(evidence.is_object()) << run.out << run.err;
  EXPECT_EQ(evidence["ok"], true);
  EXPECT_EQ(evidence["stopped"], true);
  EXPECT_TRUE(
      evidence_says(evidence, fmt::format("Server for gameid=\"minetest\" listening on 127.0.0.1:{}.", example.port)))
      << run.out;
  EXPECT_TRUE(evidence_says(evidence, "Server: Shutting down")) << run.out;  // stopped by the interrupt, not ended
  const auto& listeners = evidence["network"]["inventory"]["listeners"];
  EXPECT_TRUE(std::any_of(listeners.begin(), listeners.end(), [&](const core::json::Value& listener) {
    return listener["protocol"] == "udp" && listener["port"] == example.port && listener["address"] == "127.0.0.1";
  })) << core::json::write_compact(evidence["network"]);
}

// The example's launch line and configuration file get what the README's placeholders say
// (the server folder, the server's name, a setting's value, the port, the loopback
// address), and with `HOME` set to the server folder the server keeps what it writes "at
// home" in that folder rather than in the user's own.
TEST(StandaloneProbe, TheExampleServerGetsItsPlaceholdersAndKeepsItsHomeFilesInTheServerFolder) {
  MinetestExample example;
  const auto home = example.dir / "home";
  std::filesystem::create_directories(home);
  example.options.env_changes["HOME"] = home.string();
  test::write_file(example.dir / "settings.json", R"({"maxPlayers": 8})");
  test::ProgramRun run;
  const core::json::Value evidence =
      example.probe({"--server-name", "Castle Hill", "--settings-file", "settings.json"}, run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string server = (example.dir / "servers/minetest").string();
  for (const std::string& line : {"home " + server, "world " + server + "/world",
                                  std::string("server_name Castle Hill"), std::string("max_users 8")}) {
    EXPECT_TRUE(evidence_says(evidence, line)) << line << "\n" << run.out;
  }
  EXPECT_EQ(test::read_file(example.dir / "servers/minetest/.minetest/debug.txt"), "Server: starting\n");
  EXPECT_FALSE(std::filesystem::exists(home / ".minetest"));

  // Without a value the setting's default is used.
  std::filesystem::remove(example.dir / "settings.json");
  (void)example.probe({}, run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(test::read_file(example.dir / "servers/minetest/minetest.conf").find("max_users=15\n"), std::string::npos);
}

// The evidence keeps every console line the run saw: a setting the game marks secret is
// redacted there as in the console.
TEST(StandaloneProbe, SecretSettingsStayOutOfTheEvidence) {
  FixtureGame game;
  auto descriptor = core::json::parse_value(test::read_file(game.dir / "game.json"));
  ASSERT_TRUE(descriptor.has_value());
  (*descriptor)["settings"] =
      core::json::Value::array({{{"key", "joinCode"}, {"label", "Join code"}, {"secret", true}}});
  auto& args = (*descriptor)["platforms"]["linux-x64"]["launch"]["args"];
  args.insert(args.begin(), {"--line", "join code {setting:joinCode}"});
  test::write_file(game.dir / "game.json", core::json::write_compact(*descriptor));
  test::write_file(game.dir / "settings.json", R"({"joinCode": "plugh-9931"})");

  auto run = run_game_program(
      game.args("probe", {"--observe-seconds", "0", "--evidence", "ev", "--settings-file", "settings.json"}),
      game.options);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string evidence = test::read_file(game.dir / "ev/probe.json");
  EXPECT_NE(evidence.find("join code [redacted]"), std::string::npos);
  EXPECT_EQ(evidence.find("plugh-9931"), std::string::npos);
  EXPECT_EQ(run.out.find("plugh-9931"), std::string::npos);
}

TEST(StandaloneProbe, ARefusedStartStillLeavesEvidence) {
  FixtureGame game(false);
  auto run = run_game_program(game.args("verify", {"--evidence", "ev", "--json"}), game.options);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("The game did not complete the readiness and stop checks.\n")) << run.err;
  auto evidence = core::json::parse_value(test::read_file(game.dir / "ev/probe.json"));
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ((*evidence)["ok"], false);
  EXPECT_EQ((*evidence)["ready"], false);
  EXPECT_TRUE(events_contain((*evidence)["events"], "error"));
  EXPECT_NE(run.out.find("\"event\":\"error\""), std::string::npos);
}

// A probe or verify that a signal or a stop request ends before its observation time has
// passed proves nothing: its evidence says so, with how far the observation got, and the
// run fails, with the shell's status for the signal that ended it.
TEST(StandaloneProbe, ARunCutShortBeforeItsObservationTimeDoesNotPass) {
  using std::chrono::steady_clock;
  struct Case {
    std::string subcommand;
    int signal;  // 0: a stop request from another shell
    int status;
    std::string how;
    bool becomes_ready = true;
  };
  const std::vector<Case> cases = {
      {"probe", SIGINT, 130, "interrupted"},
      {"verify", SIGTERM, 143, "interrupted"},
      {"probe", 0, 1, "stopped on request"},
      {"probe", SIGINT, 130, "interrupted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand + " " + c.how + (c.becomes_ready ? "" : " before ready"));
    FixtureGame game;
    if (!c.becomes_ready) {
      auto descriptor = core::json::parse_value(test::read_file(game.dir / "game.json"));
      ASSERT_TRUE(descriptor.has_value());
      (*descriptor)["ready"]["marker"] = "a line this server never prints";
      test::write_file(game.dir / "game.json", core::json::write_compact(*descriptor));
    }
    const auto spawned = steady_clock::now();
    BackgroundRun run(game, game.args(c.subcommand, {"--observe-seconds", "30", "--evidence", "ev", "--json"}));
    ASSERT_TRUE(run.lines->until_prefix(c.becomes_ready ? "{\"event\":\"server-started\"" : "{\"event\":\"server-log\"")
                    .has_value());
    const auto seen = steady_clock::now();
    // The time the observation has run is what the reason reports: let a whole second of
    // it pass, so that the figure is not merely 0.
    if (c.becomes_ready) std::this_thread::sleep_until(seen + std::chrono::seconds(1));
    const auto ended_at_least = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - seen);
    if (c.signal != 0) {
      ASSERT_EQ(::kill(run.child.handle->pid(), c.signal), 0);
    } else {
      auto stop = run_game_program({"stop", "--server-dir", "srv"}, game.options);
      EXPECT_EQ(stop.status, 0) << stop.err;
    }
    auto rest = run.rest();
    EXPECT_EQ(run.status(), c.status);
    const auto ran_at_most = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - spawned);

    auto evidence = core::json::parse_value(test::read_file(game.dir / "ev/probe.json"));
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ((*evidence)["ok"], false);
    EXPECT_EQ((*evidence)["ready"], c.becomes_ready);
    EXPECT_EQ((*evidence)["stopped"], true);
    const std::string reason = (*evidence)["reason"].get<std::string>();
    if (!c.becomes_ready) {
      EXPECT_EQ(reason, c.how + " before the server was ready");
    } else {
      const std::string before = c.how + " after ";
      const std::string after = " s of the 30 s observation";
      ASSERT_TRUE(reason.starts_with(before) && reason.ends_with(after)) << reason;
      const long observed = std::stol(reason.substr(before.size(), reason.size() - before.size() - after.size()));
      EXPECT_GE(observed, ended_at_least.count()) << reason;
      EXPECT_LE(observed, ran_at_most.count()) << reason;
    }
    EXPECT_FALSE(std::filesystem::exists(game.dir / "srv/.vantrel-runner.lock"));
  }
}

}  // namespace
}  // namespace vantrel::game::cli
