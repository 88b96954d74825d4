// The computer shutting down while a real host runs a server and a backup: logind played
// by a stand-in on a private system bus, the backup's restic by a script that uploads
// until it is told to stop, the product's web service by a local fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/private_bus.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kShutdownReason =
    "The computer was shutting down before this backup finished. It will run again the next time the server stops.";

// The stand-in logind on `bus`; what it was asked and did is in its log.
class FakeLogind {
 public:
  FakeLogind(const test::PrivateBus& bus, fs::path log) : log_(std::move(log)) {
    supervisor::ChildCommand command;
    command.program = test::test_program("fake_logind");
    command.args = {log_.string()};
    command.env_changes["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    command.stdin_mode = supervisor::Stdio::pipe;
    command.stdout_mode = supervisor::Stdio::pipe;
    auto child = supervisor::spawn_child(std::move(command));
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    process_ = std::move(*child);
    test::LineReader reader(process_.stdout_pipe.get());
    EXPECT_EQ(reader.next(), "ready");
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;
  ~FakeLogind() {
    if (!process_.handle) return;
    (void)process_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)process_.handle->wait();
  }

  void announce_shutdown() { ASSERT_TRUE(supervisor::write_all(process_.stdin_pipe.get(), "shutdown\n")); }

  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  [[nodiscard]] bool said(std::string_view line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  fs::path log_;
  supervisor::ChildProcess process_;
};

// restic for the backup: the repository exists, holds no snapshot, and `backup` uploads
// until it gets SIGTERM.
constexpr std::string_view kUploadingRestic = R"sh(#!/bin/sh
d="$(dirname "$0")"
case "$1" in
  snapshots) echo '[]';;
  backup)
    trap 'exit 1' TERM
    touch "$d/backup-started"
    while :; do sleep 0.05; done;;
esac
exit 0
)sh";

TEST(HostSystemShutdown, BackupsGiveUpWithTheReasonServersStopAndTheLockGoesLast) {
  test::TempDir dir;
  test::PrivateBus bus(dir / "bus", test::BusKind::system);
  FakeLogind logind(bus, dir / "logind.log");

  test::HttpFixture service;
  std::mutex lock;                                   // guards `posted`
  std::vector<std::pair<std::string, bool>> posted;  // body, and whether logind had the lock back
  service.route("/api/server/b1/backup-state/", [&](const test::FixtureRequest& request) {
    std::lock_guard guard(lock);
    posted.emplace_back(request.body, logind.said("released 1"));
    return test::FixtureReply::text(201, "");
  });

  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", kUploadingRestic);
  fs::create_directories(dir / "world-server" / "world");
  test::write_file(dir / "world-server" / "world" / "level.dat", "level");
  testing::install_fixture_runtime(dir / "runtime", "fixture");
  fs::create_directories(dir / "game-server");

  auto host = test::HostProcess::start(dir / "h", {}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(host.wait_listening());
  // The host holds a delay lock from its start.
  ASSERT_TRUE(test::eventually([&] {
    return logind.said("Inhibit shutdown|Vantrel|Vantrel is saving your worlds|delay");
  })) << ::testing::PrintToString(logind.lines());
  auto client = test::HostClient::connect(dir / "h" / "host.sock");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(R"({"cmd":"hello","protocol":1})"));
  ASSERT_TRUE(client->event_of("ready"));
  ASSERT_TRUE(client->send(
      Value{{"cmd", "credentials"}, {"deviceId", "D"}, {"apiUrl", service.url("")}, {"deviceToken", "device-token"}}));

  testing::FixtureGame game;
  game.port = test::free_loopback_port();
  game.args = {"--ready-line", "Server ready"};
  ASSERT_TRUE(client->send(testing::fixture_start_request("s1", game, dir / "game-server", dir / "runtime")));
  ASSERT_TRUE(client->event_of("server-started", 60s));

  ASSERT_TRUE(client->send(Value{{"cmd", "backup-now"},
                                 {"serverId", "b1"},
                                 {"reqId", 7},
                                 {"workingDir", (dir / "world-server").string()},
                                 {"backup",
                                  {{"config", {{"repo", "rest:https://127.0.0.1:1/r/"}, {"restic_password", "pw"}}},
                                   {"resticPath", (dir / "bin" / "restic").string()}}}}));
  const auto answer = client->event_of("backup-now");
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["started"], true) << *answer;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "bin" / "backup-started"); }));

  logind.announce_shutdown();

  std::vector<Value> events;
  bool complete = false;
  while (auto event = client->next_event(60s)) {
    events.push_back(*event);
    if ((*event)["event"] == "shutdown-complete") {
      complete = true;
      break;
    }
  }
  ASSERT_TRUE(complete) << ::testing::PrintToString(events);
  std::vector<std::string> backup_phases;
  bool server_stopped = false;
  for (const auto& event : events) {
    if (event["event"] == "server-stopped" && event["serverId"] == "s1") server_stopped = true;
    if (event["event"] != "backup-progress" || event["serverId"] != "b1") continue;
    backup_phases.push_back(event["phase"]);
    if (event["phase"] == "failed") {
      EXPECT_EQ(event["error"], kShutdownReason);
    }
  }
  EXPECT_TRUE(server_stopped) << ::testing::PrintToString(events);
  ASSERT_GE(backup_phases.size(), 2u);
  EXPECT_EQ(backup_phases[backup_phases.size() - 2], "cancelled");
  EXPECT_EQ(backup_phases.back(), "failed");

  const auto status = host.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(test::exit_code_of(*status), 0);
  host.read_rest();
  EXPECT_TRUE(std::any_of(host.lines().begin(), host.lines().end(), [](const std::string& line) {
    return line.ends_with("] The computer is shutting down; stopping the servers.");
  })) << ::testing::PrintToString(host.lines());

  // The lease, then the backup's end with the reason, posted while the lock was held; the
  // lock is given back once the host is done.
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].first, R"({"operation":"backup","state":"started"})");
    EXPECT_EQ(Value::parse(posted[1].first),
              (Value{{"operation", "backup"}, {"state", "failed"}, {"error", kShutdownReason}}));
    EXPECT_FALSE(posted[1].second);
  }
  EXPECT_TRUE(test::eventually([&] { return logind.said("released 1"); }));
  EXPECT_EQ(logind.lines().back(), "released 1");
}

TEST(HostSystemShutdown, WithoutLogindTheHostRunsOnAndSaysSoOnce) {
  test::TempDir dir;
  test::PrivateBus bus(dir / "bus", test::BusKind::system);
  struct Case {
    const char* what;
    std::string address;
    std::string detail;
  };
  const Case cases[] = {
      {"no system bus", "unix:path=" + (dir / "no-bus").string(), "the system bus cannot be reached"},
      {"a bus without logind", bus.address(), "logind gave no delay lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = test::HostProcess::start(dir / c.what, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", c.address}});
    ASSERT_TRUE(host.wait_listening());
    const auto said = host.line_with("] This computer's shutdowns cannot be watched (");
    ASSERT_TRUE(said) << ::testing::PrintToString(host.lines());
    EXPECT_NE(said->find(c.detail), std::string::npos) << *said;
    EXPECT_TRUE(said->ends_with("); a backup still running when it shuts down is cut short.")) << *said;
    auto client = test::HostClient::connect(dir / c.what / "host.sock");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"cmd":"status"})"));
    EXPECT_EQ(client->next_line(), R"({"backups":[],"event":"status","servers":[]})");
    EXPECT_EQ(test::exit_code_of(host.stop(SIGTERM)), 0);
    host.read_rest();
    EXPECT_EQ(std::count_if(host.lines().begin(), host.lines().end(),
                            [](const std::string& line) {
                              return line.find("shutdowns cannot be watched") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(host.lines());
  }
}

}  // namespace
}  // namespace vantrel::game::host
