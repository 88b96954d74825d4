// The host with the real `vantrel-game supervise` worker and the fixture game server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "game/runner/job/job_end_hold.hpp"
#include "game/runner/job/server_job.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/measured_memory.hpp"
#include "support/planted_fifo.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The direct children of a process; with `ended`, also those it has not collected yet.
std::vector<pid_t> children_of(pid_t parent, bool ended = false) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and the read: it is no child any more.
    const auto read = supervisor::read_whole_file(entry.path() / "stat");
    if (!read) continue;
    const std::string& text = *read;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && (ended || state != 'Z')) children.push_back(std::stoi(name));
  }
  return children;
}

std::string owner_of(pid_t pid) {
  const auto environ = supervisor::read_whole_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return {};
  std::istringstream entries(*environ);
  std::string entry;
  while (std::getline(entries, entry, '\0')) {
    if (entry.starts_with("VANTREL_GAME_OWNER=")) return entry.substr(19);
  }
  return {};
}

struct FixtureHost {
  test::TempDir dir;
  std::optional<test::HostProcess> process;
  std::optional<test::HostClient> client;

  explicit FixtureHost(std::map<std::string, std::optional<std::string>> env = {}) {
    testing::install_fixture_runtime(dir / "runtime", "fixture");
    fs::create_directories(dir / "server");
    process = test::HostProcess::start(dir / "h", {}, std::move(env));
    EXPECT_TRUE(process->wait_listening()) << fmt::format("{}", fmt::join(process->lines(), "\n"));
    client = test::HostClient::connect(dir / "h" / "host.sock");
  }

  // `game_args`: the fixture game server's arguments after its port.
  [[nodiscard]] Value start_request(std::vector<std::string> game_args = {"--ready-line", "Server ready"}) const {
    return start_request_on(test::free_loopback_port(), std::move(game_args));
  }
  // The same with the game's port given.
  [[nodiscard]] Value start_request_on(std::uint16_t port, std::vector<std::string> game_args) const {
    testing::FixtureGame game;
    game.port = port;
    game.args = std::move(game_args);
    return Value{{"cmd", "start"},
                 {"serverId", "s1"},
                 {"descriptor", testing::fixture_game_descriptor(game)},
                 {"serverDir", (dir / "server").string()},
                 {"runtimeRoot", (dir / "runtime").string()},
                 {"serverName", "Test"},
                 {"licenceAccepted", true},
                 {"runtimeFetched", true},
                 {"secrets", {{"adminPassword", "open-sesame"}}}};
  }
  // The same, working in the server folder and backed up to `repository` (a REST
  // server's repository URL).
  [[nodiscard]] Value backed_up_start_request(const std::string& repository) const {
    Value start = start_request();
    start["workingDir"] = (dir / "server").string();
    start["backup"] = Value{{"config", {{"repo", repository}, {"restic_password", test::test_repository_password}}},
                            {"resticPath", "restic"},
                            {"cacheDir", (dir / "cache").string()}};
    return start;
  }

  // This client joins as an observer and gives the device's credentials for `api_url`.
  void observe_as_device(const std::string& api_url) {
    client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
    ASSERT_TRUE(client->event_of("ready"));
    client->send(
        Value{{"cmd", "credentials"}, {"deviceId", "D"}, {"apiUrl", api_url}, {"deviceToken", "device-token"}});
  }
};

// The worker, stopped with SIGSTOP while the object lives.
struct PausedWorker {
  pid_t pid;
  explicit PausedWorker(pid_t worker) : pid(worker) { EXPECT_EQ(::kill(pid, SIGSTOP), 0); }
  PausedWorker(const PausedWorker&) = delete;
  PausedWorker& operator=(const PausedWorker&) = delete;
  ~PausedWorker() { (void)::kill(pid, SIGCONT); }
};

// What the host answered at once to a burst of console requests for "s1".
struct BurstAnswers {
  std::vector<std::int64_t> refused;  // request numbers, in the order answered
  std::size_t bytes_taken = 0;        // the lines of the requests not refused
  std::vector<Value> others;          // anything but refusals and the server's own reports
};

// `count` console requests of about 1 KiB (numbered from 0), sent on a thread of their own
// while the answers are read, then a status request: its answer comes once the host has
// handled every request before it.
BurstAnswers send_console_burst(test::HostClient& client, std::int64_t count) {
  const std::string command = "say " + std::string(996, 'x');
  auto request = [&](std::int64_t number) {
    return Value{{"cmd", "console"}, {"serverId", "s1"}, {"command", command}, {"reqId", number}};
  };
  std::thread sender([&] {
    for (std::int64_t number = 0; number < count; ++number) ASSERT_TRUE(client.send(request(number)));
    ASSERT_TRUE(client.send(R"({"cmd":"status"})"));
  });
  BurstAnswers answers;
  while (auto event = client.next_event(std::chrono::seconds(60))) {
    const std::string kind = (*event)["event"];
    if (kind == "status") break;
    // What a running server reports of itself.
    if (kind == "server-log" || kind == "stats" || kind == "players") continue;
    if (kind == "error" && event->contains("reqId")) {
      answers.refused.push_back((*event)["reqId"].get<std::int64_t>());
      event->erase("reqId");
      EXPECT_EQ(*event, (Value{{"event", "error"},
                               {"serverId", "s1"},
                               {"code", "busy"},
                               {"message", "This server is not taking commands this fast. Try again in a moment."}}));
      continue;
    }
    answers.others.push_back(std::move(*event));
  }
  sender.join();
  std::vector<bool> refused(static_cast<std::size_t>(count), false);
  for (const std::int64_t number : answers.refused) refused.at(static_cast<std::size_t>(number)) = true;
  for (std::int64_t number = 0; number < count; ++number) {
    if (!refused[static_cast<std::size_t>(number)]) answers.bytes_taken += request(number).dump().size() + 1;
  }
  return answers;
}

// The kinds of the events, for a message.
std::string event_kinds(const std::vector<Value>& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.value("event", "?"));
  return fmt::format("{}", fmt::join(kinds, ", "));
}

// A worker may have 4 MiB of lines waiting for it, besides what its pipe holds (at most
// 1 MiB unless the system is set otherwise).
constexpr std::size_t kMostWaiting = 4 * 1024 * 1024;
constexpr std::size_t kMostInAPipe = 1024 * 1024;

TEST(RealWorker, CommandsAPausedWorkerHasNoRoomForAreRefusedAndItsServerRunsOn) {
  FixtureHost host;
  host.client->send(host.start_request());
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);

  // About 6.9 MB for a worker that takes nothing.
  constexpr std::int64_t kCommands = 6'500;
  BurstAnswers burst;
  {
    PausedWorker paused(workers.front());
    burst = send_console_burst(*host.client, kCommands);
  }
  EXPECT_TRUE(burst.others.empty()) << event_kinds(burst.others);
  // What did not fit is refused, each to its sender, from the first that did not fit on.
  ASSERT_FALSE(burst.refused.empty());
  EXPECT_TRUE(std::is_sorted(burst.refused.begin(), burst.refused.end()));
  EXPECT_EQ(burst.refused.back() - burst.refused.front() + 1, static_cast<std::int64_t>(burst.refused.size()));
  EXPECT_EQ(burst.refused.back(), kCommands - 1);
  EXPECT_GE(burst.bytes_taken, kMostWaiting - 1100);
  EXPECT_LE(burst.bytes_taken, kMostWaiting + kMostInAPipe);

  // Resumed, the worker answers every command it was given, and its server runs on.
  const std::size_t taken = static_cast<std::size_t>(kCommands) - burst.refused.size();
  std::size_t answered = 0;
  std::vector<Value> ends;
  while (answered < taken) {
    const auto event = host.client->next_event(std::chrono::seconds(60));
    ASSERT_TRUE(event) << answered << " of " << taken << " answered";
    const std::string kind = (*event)["event"];
    if (kind == "console-response") ++answered;
    if (kind == "server-stopped" || kind == "server-crashed" || kind == "error") ends.push_back(*event);
  }
  EXPECT_TRUE(ends.empty()) << ends.front().dump();
  const auto status = host.client->status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["servers"], Value::parse(R"([{"serverId":"s1","state":"running"}])"));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
}

TEST(RealWorker, AStopHasRoomBehindCommandsThatFillAPausedWorkersInput) {
  FixtureHost host;
  host.client->send(host.start_request());
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);
  {
    PausedWorker paused(workers.front());
    const BurstAnswers burst = send_console_burst(*host.client, 6'500);
    ASSERT_FALSE(burst.refused.empty());
    EXPECT_TRUE(burst.others.empty()) << event_kinds(burst.others);
    // Taken, not refused, and not answered before the worker has it.
    host.client->send(R"({"cmd":"stop","serverId":"s1","reqId":"stop"})");
    host.client->send(R"({"cmd":"status"})");
    std::vector<Value> before_status;
    while (auto event = host.client->next_event()) {
      if ((*event)["event"] == "status") break;
      before_status.push_back(std::move(*event));
    }
    EXPECT_TRUE(before_status.empty()) << event_kinds(before_status);
  }
  // Resumed, the worker takes what waited, the stop last, and stops its server.
  std::optional<Value> end;
  while (auto event = host.client->next_event(std::chrono::seconds(60))) {
    const std::string kind = (*event)["event"];
    if (kind == "server-stopped" || kind == "server-crashed" || kind == "error") {
      end = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["event"], "server-stopped") << end->dump();
}

// One thread of a child process (the host's loop, its main thread) held where it is,
// the process's other threads running on, while the object lives. Empty when this
// system lets no process trace another.
class HeldThread {
 public:
  static std::optional<HeldThread> hold(pid_t thread) {
    if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) return std::nullopt;
    HeldThread held(thread);
    int status = 0;
    EXPECT_EQ(::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr), 0);
    EXPECT_EQ(::waitpid(thread, &status, __WALL), thread);
    return held;
  }
  HeldThread(HeldThread&& other) noexcept : thread_(std::exchange(other.thread_, 0)) {}
  HeldThread& operator=(HeldThread&&) = delete;
  ~HeldThread() {
    if (thread_ != 0) {
      EXPECT_EQ(::ptrace(PTRACE_DETACH, thread_, nullptr, nullptr), 0);
    }
  }

 private:
  explicit HeldThread(pid_t thread) : thread_(thread) {}
  pid_t thread_;
};

// A game that prints far faster than the host relays its console (here the host's loop is
// held while the game prints): the host reads its worker's output only a little ahead of
// what it has handled, so the flood waits in the pipes (the worker waits on its writes,
// and the game on its own, as on a terminal) and the host stays small. Nothing is lost or
// reordered on the way: once the host catches up, the client gets every line in order,
// the answer to a console command sent meanwhile, then the start and the stop; and the
// host gives back what it used.
TEST(RealWorker, AGameThatPrintsFasterThanTheHostRelaysWaitsInThePipesAndTheHostStaysSmall) {
  FixtureHost host(test::measured_memory_environment());
  const pid_t pid = host.process->pid();
  ASSERT_TRUE(host.client->status());
  constexpr int kLines = 40'000;
  constexpr int kWidth = 200;
  const std::uint64_t before = test::resident_kib(pid);
  test::reset_peak_resident(pid);

  {
    // The game prints its flood only once the loop is held, however quickly a fast build
    // would otherwise relay it.
    const fs::path go = host.dir / "flood-now";
    host.client->send(host.start_request({"--flood", std::to_string(kLines), "--flood-width", std::to_string(kWidth),
                                          "--flood-after-file", go.string(), "--ready-line", "Server ready"}));
    // Held once the game runs, so that the worker has its start.
    ASSERT_TRUE(test::eventually([&] {
      const auto workers = children_of(pid);
      return !workers.empty() && !children_of(workers.front()).empty();
    }));
    std::optional<HeldThread> loop = HeldThread::hold(pid);
    // Printed either way, so that a skipped test's game does not wait on its file until
    // the host stops it.
    const int held_error = errno;
    test::write_file(go, "");
    if (!loop) GTEST_SKIP() << "this system lets no process trace another: " << std::strerror(held_error);
    const bool behind =
        host.process->line_with("s1 prints to its console faster than the host can pass it on").has_value();
    const std::uint64_t peak = test::peak_resident_kib(pid);
    EXPECT_TRUE(behind) << "the host read on while it could not pass the lines on";
    EXPECT_LT(peak - before, 16u * 1024u) << before << " KiB before the flood, " << peak << " KiB at its highest";
    host.client->send(R"({"cmd":"console","serverId":"s1","command":"list","reqId":"during"})");
    loop.reset();
  }

  // Read as lines, not parsed, so that the client keeps up with the host.
  constexpr std::string_view kFloodLine = R"("line":"flood line )";
  int last = 0;
  bool answered = false;
  bool started = false;
  std::vector<std::string> others;
  while (auto line = host.client->next_line(std::chrono::seconds(60))) {
    if (const auto at = line->find(kFloodLine); at != std::string::npos) {
      const int number = std::stoi(line->substr(at + kFloodLine.size()));
      ASSERT_EQ(number, last + 1) << "a console line was lost or came out of order";
      last = number;
      continue;
    }
    const Value event = Value::parse(*line);
    const std::string kind = event.value("event", "");
    if (kind == "console-response" && event.value("reqId", "") == "during") {
      answered = true;
    } else if (kind == "server-started") {
      started = true;
      break;
    } else if (kind != "server-log" && kind != "stats" && kind != "players" && kind != "server-ports") {
      others.push_back(*line);
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(last, kLines);
  EXPECT_TRUE(answered) << "the console command sent meanwhile was not answered before the start";
  EXPECT_TRUE(others.empty()) << fmt::format("{}", fmt::join(others, "\n"));

  host.client->send(R"({"cmd":"console","serverId":"s1","command":"list","reqId":"after"})");
  const auto answer = host.client->event_of("console-response");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["reqId"], "after");
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
  std::uint64_t kept = 0;
  EXPECT_TRUE(test::eventually([&] {
    kept = test::resident_kib(pid);
    return kept < before + 16u * 1024u;
  })) << before
      << " KiB before the flood, " << kept << " KiB after it";
}

TEST(RealWorker, StartAndStopThroughTheHost) {
  FixtureHost host;
  host.client->send(host.start_request());
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
  // Once the worker has gone the server is no longer listed; no crash came first.
  bool crashed = false;
  ASSERT_TRUE(test::eventually([&] {
    host.client->send(R"({"cmd":"status"})");
    while (auto event = host.client->next_event()) {
      if ((*event)["event"] == "server-crashed") crashed = true;
      if ((*event)["event"] == "status") return (*event)["servers"].empty();
    }
    return false;
  }));
  EXPECT_FALSE(crashed);
}

// A restart: a stop and a start in one write to a running server. The stop is answered,
// the start waits for it and then starts the server again on a worker of its own, and
// nothing is refused or told crashed.
TEST(RealWorker, AStopAndAStartInOneWriteRestartTheServer) {
  FixtureHost host;
  Value start = host.start_request();
  host.client->send(start);
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  const auto first_workers = children_of(host.process->pid());
  ASSERT_EQ(first_workers.size(), 1u);

  start["reqId"] = "again";
  ASSERT_TRUE(host.client->send_raw(R"({"cmd":"stop","serverId":"s1"})"
                                    "\n" +
                                    core::json::write_compact(start) + "\n"));
  std::vector<std::string> seen;
  while (auto event = host.client->next_event(std::chrono::seconds(60))) {
    const std::string kind = (*event)["event"];
    if (kind == "server-log" || kind == "stats" || kind == "players" || kind == "server-ports") continue;
    seen.push_back(event->contains("message") ? kind + ": " + (*event)["message"].get<std::string>() : kind);
    if (kind == "server-started" || kind == "error" || kind == "server-crashed") break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"server-stopped", "server-started"}));
  const auto status = host.client->status();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["servers"], (Value::array({{{"serverId", "s1"}, {"state", "running"}}})));
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_NE(workers.front(), first_workers.front());

  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
}

TEST(RealWorker, AKilledWorkerIsACrashAndTakesItsTreeWithIt) {
  FixtureHost host;
  host.client->send(host.start_request());
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers.front();
  const std::string owner = owner_of(worker);
  ASSERT_FALSE(owner.empty());
  const auto games = children_of(worker);
  ASSERT_FALSE(games.empty());

  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(
      host.client->event_of("server-crashed", std::chrono::seconds(10)).value(),
      Value::parse(
          R"({"code":null,"event":"server-crashed","serverId":"s1","tail":["[Vantrel] The server stopped unexpectedly."],"tailNotShown":true})"));
  EXPECT_TRUE(test::eventually([&] {
    auto owned = supervisor::find_owned_processes(owner);
    return owned && owned->empty();
  }));
  for (pid_t game : games) EXPECT_TRUE(test::eventually([&] { return !test::process_alive(game); }));
}

// A daemon the fixture game started: in a session of its own, its parent gone, listening
// on a loopback port, and carrying the game's ownership name alone.
struct GameDaemon {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// The daemon the game reports on its console, "daemon <pid> <port>".
std::optional<GameDaemon> daemon_of(test::HostClient& client) {
  while (auto log = client.event_of("server-log", std::chrono::seconds(60))) {
    std::istringstream line((*log)["line"].get<std::string>());
    std::string word;
    GameDaemon daemon;
    if (line >> word >> daemon.pid >> daemon.port && word == "daemon") return daemon;
  }
  return std::nullopt;
}

// True while something accepts TCP connections on 127.0.0.1 at the port.
bool port_listens(std::uint16_t port) {
  supervisor::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The fixture game started through the host with a daemon of its own, once the server
// runs: the daemon, and the ownership name of the game's tree that it carries. Nothing when
// it does not get that far.
struct GameAndDaemon {
  GameDaemon daemon;
  std::string owner;
};
std::optional<GameAndDaemon> start_game_with_daemon(FixtureHost& host) {
  host.client->send(host.start_request({"--daemon", "--ready-line", "Server ready"}));
  const auto daemon = daemon_of(*host.client);
  if (!daemon || !host.client->event_of("server-started", std::chrono::seconds(60))) return std::nullopt;
  std::string owner = owner_of(daemon->pid);
  if (owner.empty()) return std::nullopt;
  return GameAndDaemon{*daemon, std::move(owner)};
}

// A worker killed outright cannot end its game's tree; the host does, before it tells
// anyone the server crashed, so nothing the game started keeps its ports.
TEST(RealWorker, AKilledWorkersGameLeavesNothingRunning) {
  FixtureHost host;
  const auto started = start_game_with_daemon(host);
  ASSERT_TRUE(started);
  const GameDaemon& daemon = started->daemon;
  const std::string& game = started->owner;
  ASSERT_TRUE(port_listens(daemon.port));
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_NE(owner_of(workers.front()), game) << "the game's tree has a name of its own";

  ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
  ASSERT_TRUE(host.client->event_of("server-crashed", std::chrono::seconds(30)));
  EXPECT_TRUE(supervisor::find_owned_processes(game).value().empty());
  // A process that no longer carries the name may still be on its way out.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(daemon.pid) && !port_listens(daemon.port); }));
  // Nothing holds the folder any more: the server starts again in it at once.
  host.client->send(host.start_request());
  EXPECT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
}

// The events of a start up to its end: "server-started", or how it failed.
struct StartOutcome {
  bool started = false;
  std::optional<GameDaemon> daemon;  // what the game reported on its console on the way
  std::string failure;               // the event that ended the start otherwise
};

StartOutcome read_start(test::HostClient& client) {
  StartOutcome outcome;
  while (auto event = client.next_event(std::chrono::seconds(60))) {
    const std::string kind = event->value("event", "");
    if (kind == "server-log") {
      std::istringstream line(event->value("line", ""));
      std::string word;
      GameDaemon daemon;
      if (line >> word >> daemon.pid >> daemon.port && word == "daemon") outcome.daemon = daemon;
    } else if (kind == "server-started") {
      outcome.started = true;
      return outcome;
    } else if (kind == "error" || kind == "server-crashed" || kind == "server-stopped") {
      outcome.failure = event->dump();
      return outcome;
    }
  }
  outcome.failure = "the start was not heard to end";
  return outcome;
}

// A game whose helper, or the game itself, keeps the game's port and takes a while to die
// (the kernel frees its memory before it closes its sockets). The end of the server is
// told only once that process has gone, so that a start sent on hearing it finds the port
// free, round after round, whether the worker was killed outright or the server stopped as
// usual. Each way of ending is a test of its own: the rounds of all three take minutes on a
// loaded machine.
struct PortReleaseCase {
  std::vector<std::string> game_args;
  bool helper;  // the port is held by a helper the game started, not by the game
  std::string end_event;
  std::function<void(FixtureHost&)> end;
  int rounds;
};

void kill_worker(FixtureHost& host) {
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
}

const std::vector<std::string> kHelperKeepsPorts = {"--daemon", "--daemon-keeps-ports", "--daemon-heap",
                                                    "512",      "--ready-line",         "Server ready"};

void check_port_released_before_the_end_is_told(const PortReleaseCase& c) {
  FixtureHost host;
  const std::uint16_t port = test::free_loopback_port();
  const Value start = host.start_request_on(port, c.game_args);
  // Should the test stop half-way, no helper is left running with its memory.
  std::vector<std::string> games;
  struct EndGames {
    const std::vector<std::string>& names;
    ~EndGames() {
      for (const auto& name : names) (void)supervisor::kill_and_wait_game_tree(name, std::nullopt);
    }
  } end_games{games};

  host.client->send(start);
  for (int round = 1; round <= c.rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const StartOutcome outcome = read_start(*host.client);
    ASSERT_TRUE(outcome.started) << outcome.failure;
    // The process that holds the port: the helper, or the game, the worker's one child.
    pid_t holder = 0;
    if (c.helper) {
      ASSERT_TRUE(outcome.daemon);
      holder = outcome.daemon->pid;
    } else {
      const auto workers = children_of(host.process->pid());
      ASSERT_EQ(workers.size(), 1u);
      const auto game = children_of(workers.front());
      ASSERT_EQ(game.size(), 1u);
      holder = game.front();
    }
    games.push_back(owner_of(holder));
    ASSERT_FALSE(test::tcp_port_takes_listener(port)) << "the game's port is not held";

    ASSERT_NO_FATAL_FAILURE(c.end(host));
    ASSERT_TRUE(host.client->event_of(c.end_event, std::chrono::seconds(60)));
    EXPECT_FALSE(test::any_thread_alive(holder)) << "what held the port still runs";
    EXPECT_TRUE(test::tcp_port_takes_listener(port)) << "the game's port is still held";
    host.client->send(start);
  }
  const StartOutcome last = read_start(*host.client);
  EXPECT_TRUE(last.started) << last.failure;
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
}

TEST(RealWorker, AServerWhoseWorkerWasKilledIsToldCrashedOnlyOnceItsSlowHelperHasLetGoOfItsPort) {
  check_port_released_before_the_end_is_told({kHelperKeepsPorts, true, "server-crashed", kill_worker, 3});
}

TEST(RealWorker, AServerIsToldStoppedOnlyOnceItsSlowHelperHasLetGoOfItsPort) {
  check_port_released_before_the_end_is_told(
      {kHelperKeepsPorts, true, "server-stopped",
       [](FixtureHost& host) { ASSERT_TRUE(host.client->send(R"({"cmd":"stop","serverId":"s1"})")); }, 3});
}

// The game dies with its worker (its parent-death signal), at the kernel's hands: by the
// time the host looks, it may show nothing but its process group. Whether it still shows its
// environment then is up to the kernel, so more rounds.
TEST(RealWorker, AGameKilledWithItsWorkerIsToldCrashedOnlyOnceItHasLetGoOfItsPort) {
  check_port_released_before_the_end_is_told(
      {{"--heap", "512", "--ready-line", "Server ready"}, false, "server-crashed", kill_worker, 6});
}

// A host killed outright takes its workers along (their parent-death signal), and they
// cannot end their games' trees either. The next host ends what they left before it
// serves anyone.
TEST(RealWorker, WhatTheGamesOfAHostKilledOutrightLeftIsEndedByTheNextHost) {
  FixtureHost host;
  const auto started = start_game_with_daemon(host);
  ASSERT_TRUE(started);
  const GameDaemon& daemon = started->daemon;
  const std::string& game = started->owner;
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);

  (void)host.process->stop(SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(workers.front()); }));
  EXPECT_TRUE(test::process_alive(daemon.pid)) << "nothing is left to end it";

  auto next = test::HostProcess::start(host.dir / "h");
  ASSERT_TRUE(next.wait_listening());
  EXPECT_TRUE(supervisor::find_owned_processes(game).value().empty());
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(daemon.pid) && !port_listens(daemon.port); }));
  EXPECT_FALSE(fs::exists(host.dir / "h" / "host.game-folders"));
}

// A host that no longer answers (stopped here, then killed) holds the lock until it has
// exited, and its socket still takes connections. A host started meanwhile waits for the
// lock instead of saying that one runs, then ends what the games of the dead host's
// workers left, and serves.
TEST(RealWorker, AHostStartedWhileTheLastOneDiesWaitsForItAndEndsWhatItsGamesLeft) {
  FixtureHost host;
  const auto started = start_game_with_daemon(host);
  ASSERT_TRUE(started);
  const GameDaemon& daemon = started->daemon;
  const std::string& game = started->owner;
  ASSERT_EQ(::kill(host.process->pid(), SIGSTOP), 0);

  auto next = test::HostProcess::start(host.dir / "h");
  const std::string next_pid = std::to_string(next.pid());
  ASSERT_TRUE(test::eventually([&] {
    return supervisor::read_whole_file((host.dir / "h" / "host.waiting").string()).value_or("") == next_pid;
  })) << fmt::format("{}", fmt::join(next.lines(), "\n"));
  (void)host.process->stop(SIGKILL);

  ASSERT_TRUE(next.wait_listening()) << fmt::format("{}", fmt::join(next.lines(), "\n"));
  for (const auto& line : next.lines()) EXPECT_EQ(line.find("already running"), std::string::npos) << line;
  EXPECT_TRUE(supervisor::find_owned_processes(game).value().empty());
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(daemon.pid) && !port_listens(daemon.port); }));
  auto client = test::HostClient::connect(host.dir / "h" / "host.sock");
  ASSERT_TRUE(client);
  client->send(host.start_request());
  EXPECT_TRUE(client->event_of("server-started", std::chrono::seconds(60)));
}

// A second start naming a running server's folder, after a tidy-up deleted the folder's
// lock file: `game` is the second start's game, installed in `runtime` (a folder in the
// test's folder) when set; `code` the refusal expected.
void start_beside_a_server_whose_lock_file_is_gone(const char* game, const char* runtime, const char* code) {
  FixtureHost host;
  const auto started = start_game_with_daemon(host);
  ASSERT_TRUE(started);
  const GameDaemon& daemon = started->daemon;
  const std::string& owner = started->owner;
  const auto workers = children_of(host.process->pid());
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_TRUE(fs::remove(host.dir / "server" / ".vantrel-server.lock"));

  Value second = host.start_request();
  second["serverId"] = "s2";
  second["descriptor"]["id"] = game;
  if (runtime != nullptr) {
    testing::install_fixture_runtime(host.dir / runtime, game);
    second["runtimeRoot"] = (host.dir / runtime).string();
  }
  host.client->send(second);

  std::vector<Value> ends_of_s1;
  const auto next_event = [&]() -> std::optional<Value> {
    auto event = host.client->next_event(std::chrono::seconds(60));
    if (event && event->value("serverId", "") == "s1" &&
        ((*event)["event"] == "server-crashed" || (*event)["event"] == "server-stopped")) {
      ends_of_s1.push_back(*event);
    }
    return event;
  };
  std::optional<Value> answer;
  while (auto event = next_event()) {
    if (event->value("serverId", "") == "s2" &&
        ((*event)["event"] == "error" || (*event)["event"] == "server-started")) {
      answer = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["event"], "error") << answer->dump();
  EXPECT_EQ((*answer)["code"], code) << answer->dump();
  // The second worker has been collected (and the host's cleanup after it has run) once
  // the host has no other child left, not even one waiting to be collected; a status
  // asked for after that is answered after the cleanup.
  ASSERT_TRUE(test::eventually([&] { return children_of(host.process->pid(), true) == workers; }));
  host.client->send(R"({"cmd":"status"})");
  std::optional<Value> status;
  while (auto event = next_event()) {
    if ((*event)["event"] == "status") {
      status = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["servers"], Value::parse(R"([{"serverId":"s1","state":"running"}])"));

  EXPECT_TRUE(ends_of_s1.empty()) << ends_of_s1.front().dump();
  EXPECT_TRUE(test::process_alive(daemon.pid));
  EXPECT_TRUE(port_listens(daemon.port));
  EXPECT_FALSE(supervisor::find_owned_processes(owner).value().empty());
  // It still stops as a server does, saving its world.
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  const auto end = host.client->event_of("server-stopped", std::chrono::seconds(60));
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["serverId"], "s1");
}

// A tidy-up that deletes the server folder's lock file while its server runs (rsync
// --delete, say) lets the next run on the folder take a fresh lock. That run still sees
// the server running there: a start refused before it touched the folder, and a start
// that reaches the folder, both leave it running, and the refused worker's end ends
// nothing of it.
TEST(RealWorker, StartsInAFolderWhoseLockFileWasDeletedLeaveItsServerRunning) {
  struct Case {
    const char* name;
    const char* game;
    const char* runtime;
    const char* code;
  };
  const Case cases[] = {
      {"another game, not downloaded", "other", nullptr, "fetch_failed"},
      {"another game, installed", "other", "runtime", "busy"},
      {"the same game, installed elsewhere", "fixture", "runtime-2", "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_beside_a_server_whose_lock_file_is_gone(c.game, c.runtime, c.code);
  }
}

TEST(RealWorker, WhileOnlyAnObserverWatchesTheHostReportsTheServersState) {
  test::HttpFixture service;
  service.route("/api/server/s1/state/", [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  FixtureHost host;
  host.client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(host.client->event_of("ready"));
  host.client->send(Value{{"cmd", "credentials"},
                          {"deviceId", "D"},
                          {"apiUrl", service.url("")},
                          {"deviceToken", "device-token"},
                          {"userToken", "user-token"}});
  host.client->send(host.start_request());
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  ASSERT_TRUE(host.process->line_with("Reported s1 running to the API."));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
  ASSERT_TRUE(host.process->line_with("Reported s1 stopped to the API."));
  const auto seen = service.requests_to("/api/server/s1/state/");
  std::vector<std::string> bodies;
  for (const auto& request : seen) {
    bodies.push_back(request.body);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("authorization"), "Bearer device-token");
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"status":"running"})", R"({"status":"stopped"})"}));
}

TEST(RealWorker, AServerStoppedWithAWorldIsBackedUpAndBackupNowAnswersOnce) {
  test::RestServer server;
  test::HttpFixture service;
  service.route("/api/server/s1/backup-state/",
                [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  service.route("/api/server/s1/state/", [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  FixtureHost host;
  fs::create_directories(host.dir / "server" / "world");
  test::write_file(host.dir / "server" / "world" / "level.dat", "level");
  ASSERT_NO_FATAL_FAILURE(host.observe_as_device(service.url("")));
  auto start = host.backed_up_start_request(server.repository("r1"));
  host.client->send(start);
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
  std::optional<Value> done;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto progress = host.client->event_of("backup-progress", std::chrono::seconds(1));
        if (progress && ((*progress)["phase"] == "complete" || (*progress)["phase"] == "failed")) done = progress;
        return done.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ((*done)["phase"], "complete") << done->dump();
  EXPECT_EQ((*done)["manual"], false);
  ASSERT_TRUE(host.process->line_with("Backed up s1."));
  // The job announces its end, reports it to the service and only then leaves the running
  // backups: until it has, a backup-now is rightly refused as one in progress. A cancel
  // is answered once the server has no backup running; this one finds the job past the
  // point where it looks at its flag.
  ASSERT_TRUE(test::eventually(
      [&] {
        host.client->send(R"({"cmd":"backup-cancel","serverId":"s1"})");
        auto cancelled = host.client->event_of("backup-cancelled", std::chrono::seconds(30));
        return cancelled && (*cancelled)["settled"] == true;
      },
      std::chrono::seconds(60)));

  // Asked for now, with the numeric request id given back as it came.
  Value now{{"cmd", "backup-now"},
            {"serverId", "s1"},
            {"reqId", 7},
            {"workingDir", (host.dir / "server").string()},
            {"backup", start["backup"]}};
  host.client->send(now);
  auto answer = host.client->event_of("backup-now", std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"event":"backup-now","reqId":7,"serverId":"s1","started":true})");
  ASSERT_TRUE(host.process->line_with("Backed up s1.", std::chrono::seconds(60)));
  const auto config = test::rest_restic_config(server, "r1", host.dir / "cache");
  const auto snapshots = Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text);
  ASSERT_FALSE(snapshots.empty());
  for (const auto& snapshot : snapshots) EXPECT_EQ(snapshot["hostname"], "D");
}

TEST(RealWorker, WhileOnlyAnObserverWatchesTheHostSendsHeartbeats) {
  test::HttpFixture service;
  const std::string path = "/api/reporting/device/D/instances/";
  service.route(path, [](const test::FixtureRequest&) { return test::FixtureReply::text(200, "{}"); });
  service.route("/api/server/s1/state/", [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  FixtureHost host;
  host.client->send(host.start_request());
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  auto observer = test::HostClient::connect(host.dir / "h" / "host.sock");
  ASSERT_TRUE(observer);
  observer->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(observer->event_of("ready"));
  observer->send(Value{{"cmd", "credentials"},
                       {"deviceId", "D"},
                       {"apiUrl", service.url("")},
                       {"deviceToken", "device-token"},
                       {"userToken", "user-token"}});
  EXPECT_TRUE(service.requests_to(path).empty());  // the application is still there

  host.client.reset();
  const std::string sent = "Heartbeat sent for 1 running server(s) (no app connected).";
  ASSERT_TRUE(host.process->line_with(sent));
  const auto heartbeats = service.requests_to(path);
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].method, "POST");
  EXPECT_EQ(heartbeats[0].body, R"({"instances":["s1"],"unacked_tasks":0})");
  EXPECT_EQ(heartbeats[0].header("authorization"), "Bearer device-token");
  const auto& lines = host.process->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(sent) != std::string::npos; }),
            1);
}

TEST(RealWorker, AStartThatAsksForARestorePutsADeletedWorldBack) {
  test::RestServer server;
  test::HttpFixture service;
  service.route("/api/server/s1/backup-state/",
                [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  service.route("/api/server/s1/state/", [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  FixtureHost host;
  const fs::path world = host.dir / "server" / "world";
  fs::create_directories(world / "region");
  test::write_file(world / "level.dat", "level");
  test::write_file(world / "region" / "r.0.0.mca", std::string(100'000, 'r'));
  ASSERT_NO_FATAL_FAILURE(host.observe_as_device(service.url("")));
  auto start = host.backed_up_start_request(server.repository("r1"));
  host.client->send(start);
  ASSERT_TRUE(host.client->event_of("server-started", std::chrono::seconds(60)));
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  ASSERT_TRUE(host.client->event_of("server-stopped", std::chrono::seconds(60)));
  ASSERT_TRUE(host.process->line_with("Backed up s1.", std::chrono::seconds(60)));
  // The worker has gone once the host no longer lists the server.
  ASSERT_TRUE(test::eventually([&] {
    auto status = host.client->status();
    return status && (*status)["servers"].empty();
  }));

  // The folder is left empty, so the newest backup is what the server starts from.
  for (const auto& entry : fs::directory_iterator(host.dir / "server")) fs::remove_all(entry.path());
  start["restore"] = Value::object();
  start["reqId"] = "again";
  host.client->send(start);
  std::vector<std::string> seen;
  std::optional<Value> started;
  while (auto event = host.client->next_event(std::chrono::seconds(60))) {
    const std::string kind = (*event)["event"];
    seen.push_back(kind);
    if (kind == "server-started") {
      started = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(started) << fmt::format("{}", fmt::join(seen, ", "));
  EXPECT_EQ(test::read_file(world / "level.dat"), "level");
  EXPECT_EQ(fs::file_size(world / "region" / "r.0.0.mca"), 100'000u);
}

// A game writes its own folder, so it can put a pipe where a start looks for the record of
// an interrupted restore: the start is refused at once, naming the record, and a stop is
// answered.
TEST(RealWorker, APipeAtTheRestoreJournalRefusesTheStartAtOnce) {
  FixtureHost host;
  test::PlantedFifo journal(host.dir / "server" / ".vantrel-restore-journal.json");
  host.client->send(host.start_request());
  const auto refusal = host.client->event_of("error");
  ASSERT_TRUE(refusal) << "the start waited on the pipe";
  EXPECT_EQ((*refusal)["serverId"], "s1");
  const std::string message = (*refusal)["message"];
  EXPECT_NE(message.find(journal.path().string() + ": Not a regular file"), std::string::npos) << message;
  host.client->send(R"({"cmd":"stop","serverId":"s1"})");
  EXPECT_TRUE(host.client->event_of("server-stopped"));
  EXPECT_TRUE(fs::is_fifo(journal.path())) << "what the game put there is left to the user";
}

// The bytes written to the process's standard input (a pipe) that it has not read yet.
std::optional<int> unread_input(pid_t pid) {
  const supervisor::unique_fd input(
      ::open(fmt::format("/proc/{}/fd/0", pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int unread = 0;
  if (!input || ::ioctl(input.get(), FIONREAD, &unread) != 0) return std::nullopt;
  return unread;
}

// Whether one of the process's threads has this name.
bool has_thread_named(pid_t pid, std::string_view name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    const auto comm = supervisor::read_whole_file(task.path() / "comm");
    if (comm && *comm == std::string(name) + "\n") return true;
  }
  return false;
}

// A stop can fall anywhere against a start the worker refuses at once: before the refusal,
// while the job that refused is over but its thread has not finished (held there through
// the worker's job-end hold), or after. Every one is answered with `server-stopped`, and
// nothing says the server crashed; tried a few times at each moment.
TEST(RealWorker, AStopIsAnsweredWhereverItFallsAgainstARefusedStart) {
  test::TempDir holds;
  const fs::path hold = holds / "hold";
  FixtureHost host({{runner::kJobEndHoldVariable, hold.string()}});
  test::PlantedFifo journal(host.dir / "server" / ".vantrel-restore-journal.json");
  const pid_t host_pid = host.process->pid();
  const Value stop{{"cmd", "stop"}, {"serverId", "s1"}};
  enum class Moment { before_the_refusal, while_the_job_ends, after_the_job };
  const std::pair<Moment, const char*> moments[] = {
      {Moment::before_the_refusal, "sent with the start"},
      {Moment::while_the_job_ends, "sent while the job's thread is held at its end"},
      {Moment::after_the_job, "sent once the job's thread has finished"},
  };
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [moment, what] : moments) {
      SCOPED_TRACE(fmt::format("a stop {}, round {}", what, round + 1));
      if (moment != Moment::before_the_refusal) test::write_file(hold, "");
      ASSERT_TRUE(host.client->send(host.start_request()));
      if (moment == Moment::before_the_refusal) {
        ASSERT_TRUE(host.client->send(stop));
      } else {
        ASSERT_TRUE(host.client->event_of("error")) << "the start was not refused";
        const auto workers = children_of(host_pid);
        ASSERT_EQ(workers.size(), 1u);
        const pid_t worker = workers.front();
        if (moment == Moment::while_the_job_ends) {
          ASSERT_TRUE(host.client->send(stop));
          // Answered, the status shows that the host has handed the stop on; once the
          // worker has read all its input, it has the stop.
          ASSERT_TRUE(host.client->status());
          EXPECT_TRUE(test::eventually([&] { return unread_input(worker).value_or(0) == 0; }));
          fs::remove(hold);
        } else {
          fs::remove(hold);
          ASSERT_TRUE(test::eventually([&] { return !has_thread_named(worker, runner::kGameLifecycleThread); }));
          ASSERT_TRUE(host.client->send(stop));
        }
      }
      std::vector<std::string> seen;
      bool stopped = false;
      while (auto event = host.client->next_event()) {
        const std::string kind = (*event)["event"];
        seen.push_back(kind);
        if (kind == "server-stopped") {
          stopped = true;
          break;
        }
      }
      EXPECT_TRUE(stopped) << "the stop was not answered; the events: " << fmt::format("{}", fmt::join(seen, ", "));
      EXPECT_EQ(std::ranges::count(seen, "server-crashed"), 0) << fmt::format("{}", fmt::join(seen, ", "));
      // The worker goes once it has told the end, and the next round starts afresh: with
      // no worker left at all, which the next round's hold would keep.
      ASSERT_TRUE(test::eventually([&] { return children_of(host_pid, true).empty(); }));
      ASSERT_TRUE(stopped);
    }
  }
}

// The same with the record of where a game keeps its saves, which the host itself reads on
// the loop that serves every client when a backup is asked for: the backup is answered,
// and the host goes on serving and shuts down when asked.
TEST(RealWorker, APipeAtTheSavesRecordHoldsUpNeitherABackupNowNorTheHost) {
  test::RestServer server;
  test::HttpFixture service;
  FixtureHost host;
  ASSERT_NO_FATAL_FAILURE(host.observe_as_device(service.url("")));
  test::PlantedFifo saves(host.dir / "server" / ".vantrel-saves.json");
  host.client->send(Value{{"cmd", "backup-now"},
                          {"serverId", "s1"},
                          {"reqId", 7},
                          {"workingDir", (host.dir / "server").string()},
                          {"backup", host.backed_up_start_request(server.repository("r1"))["backup"]}});
  const auto answer = host.client->event_of("backup-now");
  ASSERT_TRUE(answer) << "the host waited on the pipe";
  EXPECT_EQ((*answer)["started"], false) << answer->dump();
  EXPECT_EQ((*answer)["message"], "There's no world on this computer to back up.") << answer->dump();
  EXPECT_TRUE(host.client->status());
  host.client->send(R"({"cmd":"shutdown"})");
  EXPECT_TRUE(host.client->event_of("shutdown-complete"));
  const auto status = host.process->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 0);
}

}  // namespace
}  // namespace vantrel::game::host
