#include "supervisor/process_engine/monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "supervisor/process_engine/console/delivery.hpp"
#include "support/monitored_server.hpp"

namespace vantrel::supervisor {
namespace {

using test::fixture_engine;
using test::MonitoredServer;
using test::SunkLine;

const std::string ready_line = "[12:00:00] [Server thread/INFO]: Done (1.2s)! For help, type \"help\"";

std::vector<std::string> texts_on(const std::vector<SunkLine>& lines, std::string_view stream) {
  std::vector<std::string> result;
  for (const auto& line : lines) {
    if (line.stream == stream) result.push_back(line.text);
  }
  return result;
}

// The child's pid while the monitor has it in the slot.
pid_t running_pid(const ProcessEngine& engine) {
  std::lock_guard guard(engine.slot->lock);
  return engine.slot->attached ? static_cast<pid_t>(engine.slot->attached->pid.value_or(0)) : 0;
}

TEST(ProcessMonitor, PassesLinesOfBothStreamsAndTheResult) {
  auto engine = fixture_engine({"--line", "one", "--stderr-line", "err one", "--line", "two", "--stderr-line",
                                "err two", "--exit-after-output", "--exit-code", "3"});
  MonitoredServer server(engine);
  EXPECT_EQ(server.result().error(), "the server exited with code 3");
  const auto lines = server.lines();
  EXPECT_EQ(texts_on(lines, "stdout"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts_on(lines, "stderr"), (std::vector<std::string>{"err one", "err two"}));
  EXPECT_EQ(server.ready_calls(), 0);
  EXPECT_FALSE(engine->slot->attached.has_value()) << "the slot is empty again after the run";
}

TEST(ProcessMonitor, CutsAnOverlongLineAndDecodesBadBytes) {
  // A Latin-1 byte, then a whole emoji; 20000 letters; a line after them.
  auto engine = fixture_engine(
      {"--line", "caf\xE9 \xF0\x9F\x98\x80", "--long-line", "20000", "--ready-line", "after", "--exit-after-output"});
  MonitoredServer server(engine);
  EXPECT_TRUE(server.result().has_value());
  // The cut line is made apart: GCC 12 misreads the concatenation inside the list.
  std::string cut(16384, 'x');
  cut += " [truncated]";
  EXPECT_EQ(texts_on(server.lines(), "stdout"),
            (std::vector<std::string>{"caf\xEF\xBF\xBD \xF0\x9F\x98\x80", cut, "after"}));
}

TEST(ProcessMonitor, ResultTexts) {
  {
    auto engine = fixture_engine({"--ready-line", "up"});
    MonitoredServer server(engine);
    ASSERT_TRUE(server.wait_for_text("up"));
    ASSERT_EQ(::kill(running_pid(*engine), SIGKILL), 0);
    EXPECT_EQ(server.result().error(), "the server was terminated") << "a signal, and no stop was asked for";
  }
  {
    auto engine = fixture_engine({"--ready-line", "up", "--exit-code", "0"});
    MonitoredServer server(engine);
    ASSERT_TRUE(server.wait_for_text("up"));
    ASSERT_TRUE(send_server_command(*engine, "stop").has_value());
    EXPECT_TRUE(server.result().has_value()) << "exit code 0";
  }
  {
    auto engine = fixture_engine({});
    engine->launch.program = "/nonexistent/server";
    MonitoredServer server(engine);
    EXPECT_EQ(server.result().error(), "could not start /nonexistent/server: No such file or directory");
    EXPECT_TRUE(server.lines().empty());
  }
}

TEST(ProcessMonitor, NoticesASilentChildsEndWhileItsPipeStaysOpen) {
  // The grandchild keeps both pipes open, so only the monitor's own look at the
  // child can tell that it has ended.
  auto engine = fixture_engine({"--grandchildren", "1", "--exit-after-ms", "300", "--exit-code", "5"});
  MonitoredServer server(engine);
  const auto grandchild = server.wait_for([](const SunkLine& l) { return l.text.starts_with("grandchild "); });
  ASSERT_TRUE(grandchild);
  const pid_t pid = test::pids_after({grandchild->text}, "grandchild").at(0);
  EXPECT_EQ(server.result().error(), "the server exited with code 5");
  // The run's own tree goes with the last holder of its job.
  EXPECT_TRUE(test::eventually([pid] { return !test::process_alive(pid); }));
}

// Whatever the child wrote before it ended reaches the sink before the monitor reports,
// also when a grandchild keeps the pipes open (so that their end never comes) and the
// child's last words have no newline: a crash message must be in the crash's tail.
TEST(ProcessMonitor, PassesTheLastWordsOfAChildWhosePipesOutliveIt) {
  auto engine = fixture_engine({"--grandchildren", "1", "--line", "loading world", "--partial-line",
                                "fatal: world is damaged", "--exit-after-output", "--exit-code", "3"});
  MonitoredServer server(engine);
  EXPECT_EQ(server.result().error(), "the server exited with code 3");
  const auto out = texts_on(server.lines(), "stdout");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "loading world");
  EXPECT_EQ(out.back(), "fatal: world is damaged");
}

// A grandchild that never stops writing cannot hold the run open: once the child has
// ended, only what the pipes held at that moment is still read.
TEST(ProcessMonitor, AChattyGrandchildDoesNotKeepTheMonitorRunning) {
  auto engine =
      fixture_engine({"--chatty-grandchild", "--ready-line", "up", "--exit-after-ms", "200", "--exit-code", "4"});
  MonitoredServer server(engine);
  EXPECT_EQ(server.result().error(), "the server exited with code 4");
  EXPECT_TRUE(server.wait_for_text("up"));
  EXPECT_TRUE(server.wait_for_text("chatter 1"));
}

TEST(ProcessMonitor, FollowsMinecraftPlayersAndReadinessFromRealOutput) {
  auto engine = fixture_engine({"--line", "[12:00:00] [Server thread/INFO]: Starting minecraft server", "--line",
                                "[12:00:00] [Server thread/INFO]: max-players=20", "--line", ready_line, "--line",
                                "[12:00:01] [Server thread/INFO]: Steve joined the game", "--line",
                                "[12:00:01] [Server thread/INFO]: Steve joined the game", "--line",
                                "[12:00:02] [Server thread/INFO]: \x1b[33mAlex joined the game\x1b[0m", "--line",
                                "[12:00:03] [User Authenticator #1/INFO]: Notch[/127.0.0.1:5555] logged "
                                "in with entity id 42 at (0.5, 64.0, 0.5)",
                                "--ready-line", ready_line});
  MonitoredServer server(engine);
  ASSERT_TRUE(test::eventually([&] { return server.lines().size() >= 8; }));
  EXPECT_EQ(server.ready_calls(), 1) << "a second ready line does not call the sink again";
  EXPECT_EQ(server.lines_before_ready(), 3) << "right after the ready line reached the line sink";

  auto snapshot = player_snapshot(*engine);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->names, (std::vector<std::string>{"Steve", "Alex", "Notch"}));
  EXPECT_EQ(snapshot->max_players, 20u);

  ASSERT_TRUE(send_server_command(*engine, "echo [12:01:00] [Server thread/INFO]: Steve left the game").has_value());
  ASSERT_TRUE(server.wait_for_text("[12:01:00] [Server thread/INFO]: Steve left the game"));
  EXPECT_TRUE(test::eventually([&] {
    auto now = player_snapshot(*engine);
    return now && now->names == std::vector<std::string>{"Alex", "Notch"};
  }));

  auto stats = process_stats(*engine);
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->resident_kb, 0u);

  ASSERT_TRUE(send_server_command(*engine, "stop").has_value());
  EXPECT_TRUE(server.result().has_value());
  EXPECT_FALSE(player_snapshot(*engine).has_value()) << "between runs";
  EXPECT_FALSE(process_stats(*engine).has_value());
}

TEST(ProcessMonitor, ReadinessAndPresenceRules) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    PresenceRule presence;
    std::vector<std::string> lines;
    int ready_calls;
    int lines_before_ready;
    std::vector<std::string> players;
  };
  const std::vector<Case> cases = {
      {"a marker, twice",
       std::string("World loaded"),
       NoPresence{},
       {"booting", "World loaded in 3 s", "World loaded again"},
       1,
       2,
       {}},
      {"an empty marker never signals", std::string(""), NoPresence{}, {"World loaded", ready_line}, 0, -1, {}},
      {"no marker: the Minecraft ready line", std::nullopt, NoPresence{}, {"World loaded", ready_line}, 1, 2, {}},
      {"markers that are equal add and remove on one line",
       std::string(""),
       PresenceMarkers{"ping", "ping"},
       {"ping", "pong"},
       0,
       -1,
       {}},
      {"join and leave markers",
       std::string(""),
       PresenceMarkers{"has joined", "has left"},
       {"Ann has joined", "Bob has joined", "Ann has left", "nobody has left"},
       0,
       -1,
       {}},
      {"join markers keep empty names",
       std::string(""),
       PresenceMarkers{"has joined", ""},
       {"Ann has joined", "Bob has joined", "Ann has left"},
       0,
       -1,
       {"", ""}},
      {"no presence",
       std::string(""),
       NoPresence{},
       {"[12:00:01] [Server thread/INFO]: Steve joined the game"},
       0,
       -1,
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& line : c.lines) args.insert(args.end(), {"--line", line});
    args.insert(args.end(), {"--ready-line", "the end"});
    auto engine = fixture_engine(args);
    engine->settings.ready_marker = c.marker;
    engine->settings.presence_rule = c.presence;
    MonitoredServer server(engine);
    ASSERT_TRUE(server.wait_for_text("the end")) << c.name;
    auto snapshot = player_snapshot(*engine);
    ASSERT_TRUE(snapshot.has_value()) << c.name;
    EXPECT_EQ(snapshot->names, c.players) << c.name;
    EXPECT_EQ(server.ready_calls(), c.ready_calls) << c.name;
    EXPECT_EQ(server.lines_before_ready(), c.lines_before_ready) << c.name;
    ASSERT_TRUE(send_server_command(*engine, "stop").has_value());
    EXPECT_TRUE(server.result().has_value()) << c.name;
  }
}

// The marker test scans many places of a line at once: a match must be found wherever it
// lies against those blocks (first, straddling, last place), and near-misses (first and
// last bytes right, middle wrong) must not pass.
TEST(ConsolePattern, FindsTheMarkerWhereverItLies) {
  const std::vector<std::string> patterns{" joined the game",
                                          "Done (",
                                          "x",
                                          "ab",
                                          std::string("\xa7"
                                                      "a\0b",
                                                      4),
                                          std::string(40, 'a')};
  for (const std::string& pattern : patterns) {
    for (std::size_t size = 0; size <= 70; ++size) {
      for (std::size_t at = 0; at + pattern.size() <= size; ++at) {
        std::string line(size, 'a' == pattern.front() ? 'b' : 'a');
        line.replace(at, pattern.size(), pattern);
        EXPECT_TRUE(match_console_pattern(pattern, line)) << pattern << " at " << at << " of " << size;
        if (pattern.size() > 2) {
          std::string near_miss = line;
          near_miss[at + 1] = near_miss[at + 1] == '#' ? '%' : '#';
          EXPECT_EQ(match_console_pattern(pattern, near_miss), near_miss.find(pattern) != std::string::npos)
              << pattern << " at " << at << " of " << size;
        }
      }
      // Cut short by one byte at the line's end, the marker is not there.
      if (size + 1 >= pattern.size() && size > 0 && pattern.size() > 1) {
        std::string line(size, '.');
        line.replace(size - (pattern.size() - 1), pattern.size() - 1, pattern.substr(0, pattern.size() - 1));
        EXPECT_FALSE(match_console_pattern(pattern, line)) << pattern << " cut at the end of " << size;
      }
    }
  }
  EXPECT_TRUE(match_console_pattern("", ""));
  EXPECT_FALSE(match_console_pattern("Server ready", "Server read"));
}

TEST(ProcessMonitor, ChildWithoutOutputsIsStillWaitedFor) {
  // Its outputs closed at once: the line channel disconnects and the monitor
  // waits.
  auto engine = fixture_engine({});
  engine->launch.program = "/bin/sh";
  engine->launch.args = {"-c", "exec >&- 2>&-; sleep 0.3; exit 7"};
  MonitoredServer server(engine);
  EXPECT_EQ(server.result().error(), "the server exited with code 7");
}

TEST(ProcessMonitor, RunsInTheWorkingFolderWithTheLaunchEnvironment) {
  test::TempDir folder;
  auto engine = fixture_engine({});
  engine->launch.program = "/bin/sh";
  engine->launch.args = {"-c", "pwd; echo \"$GREETING\"; echo \"${HOME:-no home}\""};
  engine->launch.env = {{"GREETING", "hello"}};
  engine->launch.env_remove = {"HOME"};
  MonitoredServer server(engine, {.working_dir = folder.path()});
  EXPECT_TRUE(server.result().has_value());
  EXPECT_EQ(texts_on(server.lines(), "stdout"),
            (std::vector<std::string>{std::filesystem::canonical(folder.path()).string(), "hello", "no home"}));
}

TEST(ProcessMonitor, JoinsTheEnginesJob) {
  auto engine = fixture_engine({"--print-env", "VANTREL_GAME_OWNER", "--exit-after-output"});
  engine->job = std::make_shared<GameJob>(next_game_ownership_name());
  MonitoredServer server(engine);
  EXPECT_TRUE(server.result().has_value());
  EXPECT_EQ(texts_on(server.lines(), "stdout"),
            std::vector<std::string>{"env VANTREL_GAME_OWNER=" + engine->job->name()});
}

}  // namespace
}  // namespace vantrel::supervisor
