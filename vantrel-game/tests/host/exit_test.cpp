#include "game/host/exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "game/host/loop.hpp"
#include "game/host/reports/shared_state.hpp"
#include "game/host/reports/timing.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "supervisor/restic/runner.hpp"
#include "support/child_lines.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/loop_harness.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::HostProcess;

constexpr auto kStillRunning = std::chrono::milliseconds(1500);

// The README's one-line host client, word for word: the command line of its "Run the host"
// section that runs python3 with the host's socket.
std::string readme_host_client() {
  std::ifstream readme(fs::path(VANTREL_SOURCE_ROOT) / "README.md");
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("    ") && line.find("python3 -c ") != std::string::npos &&
        line.find("host.sock") != std::string::npos) {
      return line.substr(4);
    }
  }
  return {};
}

// The README's client run by a shell in `folder` (which holds build/demo/start.json), with
// the host folder `host_folder`; its standard input stays open until the test ends, as a
// terminal's would.
struct ReadmeClient {
  supervisor::ChildProcess child;
  std::unique_ptr<test::LineReader> out;

  ReadmeClient(const fs::path& folder, const fs::path& host_folder) {
    supervisor::ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", readme_host_client()};
    command.working_dir = folder;
    command.env_changes["VANTREL_HOST_DIR"] = host_folder.string();
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    command.stderr_mode = supervisor::Stdio::pipe;
    auto spawned = supervisor::spawn_child(std::move(command));
    if (!spawned) throw std::runtime_error("the shell could not be started");
    child = std::move(*spawned);
    out = std::make_unique<test::LineReader>(child.stdout_pipe.get());
  }

  // Whether a line holding the event `name` comes before the end of the output.
  bool shows_event(std::string_view name) {
    const std::string member = "\"event\":\"" + std::string(name) + "\"";
    while (auto line = out->next()) {
      if (line->find(member) != std::string::npos) return true;
    }
    return false;
  }

  void type(std::string_view line) { (void)supervisor::write_all(child.stdin_pipe.get(), std::string(line) + "\n"); }

  // The exit status once it has ended on its own, within the long wait.
  std::optional<int> ended() {
    std::optional<int> status;
    test::eventually([&] {
      auto done = child.handle->try_wait();
      if (done && *done) status = **done;
      return status.has_value();
    });
    return status;
  }

  ~ReadmeClient() {
    child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child.handle->wait();
  }
};

TEST(HostExit, TheReadmesClientEndsWithTheHostAndSaysWhenNoneAnswers) {
  ASSERT_NE(readme_host_client(), "") << "the README has its one-line host client";
  test::TempDir dir;
  fs::create_directories(dir / "build/demo");
  std::ofstream(dir / "build/demo/start.json") << R"({"cmd":"hello","protocol":1})"
                                               << "\n";

  {
    HostProcess host = HostProcess::start(dir / "host");
    ASSERT_TRUE(host.wait_listening());
    ReadmeClient client(dir.path(), dir / "host");
    ASSERT_TRUE(client.shows_event("ready")) << "the file's request was sent";
    client.type(R"({"cmd":"shutdown"})");
    ASSERT_TRUE(client.shows_event("shutdown-complete"));
    // No other line is typed: the client ends with the host's connection.
    const auto status = client.ended();
    ASSERT_TRUE(status) << "the client waits for another line";
    EXPECT_EQ(test::exit_code_of(*status), 0);
    EXPECT_TRUE(host.wait_exit());
  }

  // The host has gone and left its socket file, as an idle exit does.
  ASSERT_TRUE(fs::exists(dir / "host/host.sock"));
  for (const fs::path& host_folder : {dir / "host", dir / "never-made"}) {
    ReadmeClient client(dir.path(), host_folder);
    const auto status = client.ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code_of(*status), 1);
    test::LineReader err(client.child.stderr_pipe.get());
    const auto said = err.next();
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->starts_with("No Vantrel host answers at " + (host_folder / "host.sock").string() + " ("))
        << *said;
    EXPECT_TRUE(said->ends_with("). Start one with ./scripts/build host --detach.")) << *said;
    EXPECT_FALSE(err.next()) << "one sentence, no traceback";
  }
}

TEST(HostExit, IdleHostExitsUnlessAnApplicationIsConnected) {
  test::TempDir dir;
  {
    HostProcess host = HostProcess::start(dir / "a", {}, {{"VANTREL_HOST_IDLE_SECS", "1"}});
    ASSERT_TRUE(host.wait_listening());
    const auto status = host.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code_of(*status), 0);
    EXPECT_FALSE(fs::exists(dir / "a" / "host.json"));
  }
  {
    HostProcess host = HostProcess::start(dir / "b", {}, {{"VANTREL_HOST_IDLE_SECS", "1"}});
    ASSERT_TRUE(host.wait_listening());
    auto observer = HostClient::connect(dir / "b" / "host.sock");
    ASSERT_TRUE(observer);
    observer->send(R"({"cmd":"hello","protocol":1,"observer":true})");
    ASSERT_TRUE(observer->event_of("ready"));
    EXPECT_TRUE(host.wait_exit(std::chrono::seconds(10)));
    // Idle exits send no event.
    EXPECT_TRUE(observer->closed_within(test::long_wait));
  }
  {
    HostProcess host = HostProcess::start(dir / "c", {}, {{"VANTREL_HOST_IDLE_SECS", "+1"}});
    ASSERT_TRUE(host.wait_listening());
    auto application = HostClient::connect(dir / "c" / "host.sock");
    ASSERT_TRUE(application);
    EXPECT_FALSE(host.wait_exit(kStillRunning));
    application.reset();
    EXPECT_TRUE(host.wait_exit(std::chrono::seconds(10)));
  }
}

TEST(HostExit, SignalsStopTheHostOnce) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  HostProcess host = HostProcess::start(folder);
  ASSERT_TRUE(host.wait_listening());
  auto first = HostClient::connect(folder / "host.sock");
  auto second = HostClient::connect(folder / "host.sock");
  ASSERT_TRUE(first && second);
  first->send(R"({"cmd":"status"})");
  ASSERT_TRUE(first->next_line());
  second->send(R"({"cmd":"status"})");
  ASSERT_TRUE(second->next_line());

  ::kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.line_with("Stopping 0 server(s) and exiting."));
  ::kill(host.pid(), SIGHUP);
  EXPECT_EQ(first->next_line(), R"({"event":"shutdown-complete"})");
  EXPECT_EQ(second->next_line(), R"({"event":"shutdown-complete"})");
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 0);
  host.read_rest();
  std::size_t stopping = 0;
  for (const auto& line : host.lines()) stopping += line.find("Stopping 0 server(s)") != std::string::npos;
  EXPECT_EQ(stopping, 1u);
  EXPECT_FALSE(fs::exists(folder / "host.json"));
  EXPECT_FALSE(fs::exists(folder / "host.pid"));
  EXPECT_TRUE(fs::exists(folder / "host.lock"));
  EXPECT_TRUE(fs::exists(folder / "host.sock"));
}

// The host never exits while a backup or restore runs: each request or signal to stop, the
// second as the first, hears at once which ones it waits for, each backup with how long at
// most (and why, when its repository cannot be reached), a restore with how long at most
// when its repository cannot be reached; the log says the same.
TEST(HostExit, EachStopSaysWhichBackupsAndRestoresTheExitWaitsFor) {
  using core::json::Value;
  test::LoopHarness host;
  const ClientId app = host.connect();
  {
    std::lock_guard guard(host.state.reports.running_backups->lock);
    host.state.reports.running_backups->value["s1"] = host_reports::new_cancel_flag();
    host.state.reports.running_backups->value["s2"] = host_reports::new_cancel_flag();
  }
  host_reports::note_repository_give_up(host.state.reports, host_reports::RepositoryWork::backup, "s1",
                                        HostClock::now() + std::chrono::seconds(90));
  host.state.restores["s3"] = {};

  const std::string log = test::capture_stderr([&] {
    host.request(app, Value{{"cmd", "shutdown"}});
    // As the loop does on its next turn after SIGTERM.
    stop_all_and_exit(host.state);
  });

  // The time until a backup gives up on a repository not reached from now on (at most), and
  // what restic then has to end.
  const auto end_allowance = std::chrono::ceil<std::chrono::seconds>(
      supervisor::restic::restic_end_allowance(supervisor::restic::ResticConfig{}));
  const auto unreached_bound = std::chrono::ceil<std::chrono::seconds>(
      supervisor::restic::unreached_give_up_bound(host_reports::repository_retry_limit()));
  const std::regex unreached(
      R"(The host stops once this backup has ended, in (\d+) s at most: its backup storage cannot be reached, and )"
      R"(the backup gives up on it before then\.)");
  const std::regex running(
      R"(The host stops once this backup has ended, in (\d+) s at most: a backup still running then stops, and )"
      R"(runs again the next time the server stops\.)");
  const auto events = host.events_so_far(app);
  ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
  for (std::size_t call = 0; call < 2; ++call) {
    const Value* told = &events[call * 3];
    // Its give-up, by its own time or by the host's, and then the time its restic and the
    // job have to end.
    const struct {
      std::string server_id;
      const std::regex* sentence;
      std::chrono::seconds gives_up_within;
    } backups[] = {{"s1", &unreached, std::chrono::seconds(90)}, {"s2", &running, unreached_bound}};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(backups[i].server_id);
      EXPECT_EQ(told[i]["serverId"], backups[i].server_id);
      const std::string line = told[i]["line"];
      ASSERT_TRUE(line.starts_with("[Backup] ")) << line;
      const std::string sentence = line.substr(9);
      std::smatch within;
      ASSERT_TRUE(std::regex_match(sentence, within, *backups[i].sentence)) << line;
      EXPECT_GE(std::stoi(within[1]), (backups[i].gives_up_within + end_allowance).count() - 1);
      EXPECT_LE(std::stoi(within[1]), (backups[i].gives_up_within + end_allowance).count() + 5);
    }
    EXPECT_EQ(told[2], (Value{{"event", "server-log"},
                              {"serverId", "s3"},
                              {"stream", "host"},
                              {"line", "[Backup] The host stops once this restore has ended."}}));
  }
  const auto count = [&](std::string_view text) {
    std::size_t found = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("] Stopping 0 server(s) and exiting.\n"), 1u) << log;
  const std::regex waits_s1(R"(\] Waiting for s1's backup to end before exiting, \d+ s at most: its backup storage )"
                            R"(cannot be reached\.\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), waits_s1), std::sregex_iterator()), 2) << log;
  const std::regex waits_s2(R"(\] Waiting for s2's backup to end before exiting, \d+ s at most\.\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), waits_s2), std::sregex_iterator()), 2) << log;
  EXPECT_EQ(count("] Waiting for s3's restore to end before exiting.\n"), 2u) << log;

  std::lock_guard guard(host.state.reports.running_backups->lock);
  host.state.reports.running_backups->value.clear();
}

// The host keeps the time it named: a backup still running at its deadline, one that kept
// moving, is given up with the reason the host exits for; one stopped before keeps its own
// reason; one that began after the request to stop gets a time of its own, said at once.
TEST(HostExit, ABackupStillRunningAtTheTimeTheStopNamedIsGivenUp) {
  using core::json::Value;
  test::LoopHarness host;
  const ClientId app = host.connect();
  const auto moving = host_reports::new_cancel_flag();
  const auto stopped = host_reports::new_cancel_flag();
  {
    std::lock_guard guard(host.state.reports.running_backups->lock);
    host.state.reports.running_backups->value["s1"] = moving;
    host.state.reports.running_backups->value["s2"] = stopped;
  }
  host_reports::cancel_backup(host.state.reports, "s2");
  const std::string log = test::capture_stderr([&] {
    host.request(app, Value{{"cmd", "shutdown"}});
    ASSERT_EQ(host.state.backup_exit_deadlines.size(), 2u);
    const auto deadline = host.state.backup_exit_deadlines.at("s1");
    keep_backup_exit_deadlines(host.state, deadline - std::chrono::milliseconds(1));
    EXPECT_FALSE(moving->load());

    {
      std::lock_guard guard(host.state.reports.running_backups->lock);
      host.state.reports.running_backups->value["s4"] = host_reports::new_cancel_flag();
    }
    (void)host.events_so_far(app);
    keep_backup_exit_deadlines(host.state, deadline);
    EXPECT_TRUE(moving->load());
    const auto told = host.events_so_far(app);
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_EQ(told[0]["serverId"], "s4");
    EXPECT_TRUE(
        told[0]["line"].get<std::string>().starts_with("[Backup] The host stops once this backup has ended, in "))
        << told[0];
    ASSERT_TRUE(host.state.backup_exit_deadlines.contains("s4"));
    EXPECT_GT(host.state.backup_exit_deadlines.at("s4"), deadline);
  });
  {
    std::lock_guard guard(host.state.reports.cancel_reasons->lock);
    EXPECT_EQ(host.state.reports.cancel_reasons->value,
              (std::map<std::string, std::string>{{"s1", std::string(kBackupGivenUpAtExitReason)}}));
  }
  EXPECT_NE(log.find("] Giving up the backups still running.\n"), std::string::npos) << log;

  std::lock_guard guard(host.state.reports.running_backups->lock);
  host.state.reports.running_backups->value.clear();
}

TEST(HostExit, TheParentsEndHandsOffAndStops) {
  test::TempDir dir;
  const fs::path folder = dir / "h";
  supervisor::ChildCommand sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"1000"};
  auto parent = supervisor::spawn_child(sleeper);
  ASSERT_TRUE(parent);
  HostProcess host = HostProcess::start(folder, {"--parent", std::to_string(parent->handle->pid())});
  ASSERT_TRUE(host.wait_listening());
  auto client = HostClient::connect(folder / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"status"})");
  ASSERT_TRUE(client->next_line());

  (void)parent->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  (void)parent->handle->wait();
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(folder / "host.json"); }));
  EXPECT_EQ(client->next_line(), R"({"event":"handed-off"})");
  EXPECT_EQ(client->next_line(), R"({"event":"shutdown-complete"})");
  EXPECT_TRUE(host.line_with("The app that started this host has gone; stopping its servers."));
  ASSERT_TRUE(host.wait_exit());
}

TEST(HostExit, HandoverWithoutServersEndsWithoutAnEvent) {
  test::TempDir dir;
  HostProcess host = HostProcess::start(dir / "h");
  ASSERT_TRUE(host.wait_listening());
  auto client = HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"handover"})");
  EXPECT_TRUE(host.line_with("Handing over: the host exits when its last server stops."));
  ASSERT_TRUE(host.wait_exit());
  EXPECT_EQ(client->next_line(), std::nullopt);
}

TEST(HostExit, AClientThatNeverReadsDoesNotHoldTheExit) {
  test::TempDir dir;
  HostProcess host = HostProcess::start(dir / "h");
  ASSERT_TRUE(host.wait_listening());
  auto stalled = HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(stalled);
  // Far more answers than a socket holds (30,000 lines of 45 bytes against a send buffer
  // of about 200 KiB), and never a read; few enough that a loaded machine answers them all
  // well before the shutdown's deadline. The host stops reading a client with that much
  // unsent, so the requests are written on a thread of their own, whose last writes wait
  // in the socket until the host has gone.
  std::string requests;
  for (int i = 0; i < 30'000; ++i) requests += "{\"cmd\":\"status\"}\n";
  std::thread writer([&] { (void)stalled->send_raw(requests); });
  auto other = HostClient::connect(dir / "h" / "host.sock");
  if (other) other->send(R"({"cmd":"shutdown"})");
  const auto status = other ? host.wait_exit() : std::nullopt;
  if (!status) (void)host.stop(SIGKILL);  // lets the writer go
  writer.join();
  ASSERT_TRUE(other);
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 0);
  EXPECT_EQ(other->next_line(), R"({"event":"shutdown-complete"})");
}

TEST(HostExit, IdleLimitFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 300},           {"abc", 300}, {"-5", 300}, {"", 300}, {"+", 300}, {"+60", 60}, {"0", 0}, {"7", 7},
      {"99999999999999999999", 300},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(idle_limit_from(text).count(), seconds) << text.value_or("unset");
}

}  // namespace
}  // namespace vantrel::game::host
