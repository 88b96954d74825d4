// The host with the real `vantrel-game supervise` worker and the fixture game server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "supervisor/job/tree.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The direct children of a process.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') children.push_back(std::stoi(name));
  }
  return children;
}

std::string owner_of(pid_t pid) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(environ, entry, '\0')) {
    if (entry.starts_with("VANTREL_GAME_OWNER=")) return entry.substr(19);
  }
  return {};
}

struct FixtureHost {
  test::TempDir dir;
  std::optional<test::HostProcess> process;
  std::optional<test::HostClient> client;

  FixtureHost() {
    testing::install_fixture_runtime(dir / "runtime", "fixture");
    fs::create_directories(dir / "server");
    process = test::HostProcess::start(dir / "h");
    EXPECT_TRUE(process->wait_listening());
    client = test::HostClient::connect(dir / "h" / "host.sock");
  }

  [[nodiscard]] Value start_request() const {
    testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.args = {"--ready-line", "Server ready"};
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
};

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
  EXPECT_EQ(host.client->event_of("server-crashed", std::chrono::seconds(10)).value(),
            Value::parse(R"({"code":null,"event":"server-crashed","serverId":"s1","tail":["[Vantrel] The server stopped unexpectedly."],"tailNotShown":true})"));
  EXPECT_TRUE(test::eventually(
      [&] {
        auto owned = supervisor::find_owned_processes(owner);
        return owned && owned->empty();
      },
      std::chrono::seconds(1)));
  for (pid_t game : games) EXPECT_TRUE(test::eventually([&] { return !test::process_alive(game); }, std::chrono::seconds(1)));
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
  service.route("/api/server/s1/backup-state/", [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  service.route("/api/server/s1/state/", [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
  FixtureHost host;
  fs::create_directories(host.dir / "server" / "world");
  test::write_file(host.dir / "server" / "world" / "level.dat", "level");
  const Value backup{{"config", {{"repo", server.repository("r1")}, {"restic_password", test::test_repository_password}}},
                     {"resticPath", "restic"},
                     {"cacheDir", (host.dir / "cache").string()}};
  host.client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(host.client->event_of("ready"));
  host.client->send(Value{{"cmd", "credentials"},
                          {"deviceId", "D"},
                          {"apiUrl", service.url("")},
                          {"deviceToken", "device-token"}});
  auto start = host.start_request();
  start["workingDir"] = (host.dir / "server").string();
  start["backup"] = backup;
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

  // Asked for now, with the numeric request id given back as it came.
  Value now{{"cmd", "backup-now"}, {"serverId", "s1"}, {"reqId", 7}, {"workingDir", (host.dir / "server").string()},
            {"backup", backup}};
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

}  // namespace
}  // namespace vantrel::game::host
