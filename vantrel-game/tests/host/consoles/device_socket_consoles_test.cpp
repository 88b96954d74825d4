// The host's consoles behind the real device WebSocket server: a browser follows a server
// the host runs (the scripted worker), gets the lines its worker prints, and its console
// commands travel through the host loop to the worker and back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/loop.hpp"
#include "game/host/main.hpp"
#include "supervisor/device_ws/server.hpp"
#include "support/device_ws/log.hpp"
#include "support/host_client.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/raw_ws_client.hpp"

namespace vantrel::game::host_consoles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;
using nlohmann::json;
using test::FixtureReply;
using test::RawWsClient;

// A host loop on a thread of this process with the scripted worker, and the device's
// WebSocket server reading the host's consoles, as the device link starts it.
struct HostBehindDeviceSocket {
  test::DeviceWsLogCapture log;
  test::TempDir dir;
  fs::path worker_log = dir / "worker.log";
  std::optional<test::HttpFixture> service;
  test::JwtIssuer issuer{"k1"};
  std::shared_ptr<HostConsoles> consoles;
  std::optional<host::HostSender> post;
  std::thread loop;
  std::optional<test::HostClient> client;
  std::uint16_t port = 0;

  HostBehindDeviceSocket() {
    ::setenv("VANTREL_HOST_DIR", (dir / "h").c_str(), 1);
    ::setenv("SCRIPTED_WORKER_LOG", worker_log.c_str(), 1);
    ::unsetenv("VANTREL_SEAL_KEY_FILE");
    auto startup = host::start_host(host::HostOptions{});
    if (!startup || !*startup) {
      ADD_FAILURE() << "the host did not start";
      return;
    }
    std::promise<void> ready;
    host::HostLoopOptions options;
    options.watch_signals = false;
    options.worker_program = test::test_program("scripted_host");
    options.on_consoles = [this](std::shared_ptr<HostConsoles> given) { consoles = std::move(given); };
    options.on_ready = [this, &ready](host::HostSender sender) {
      post = std::move(sender);
      ready.set_value();
    };
    loop = std::thread([startup = std::move(**startup), options = std::move(options)]() mutable {
      EXPECT_TRUE(host::run_host(std::move(startup), std::move(options)));
    });
    ready.get_future().wait();
    service.emplace();
    service->route("/jwks", [this](const test::FixtureRequest&) {
      return FixtureReply::text(200, json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
    });
    service->route("/api/server/", [](const test::FixtureRequest&) {
      return FixtureReply::text(200,
                                R"([{"id":"s1","current_user_role":"admin"},{"id":"mc","current_user_role":"owner"}])");
    });
    service->route("/api/device/",
                   [](const test::FixtureRequest&) { return FixtureReply::text(200, R"([{"id":"dev-1"}])"); });

    client = test::HostClient::connect(dir / "h" / "host.sock");
    EXPECT_TRUE(client);

    supervisor::device_ws::DeviceSocketConfig config;
    config.gateway_tls = true;
    config.relay_chat = true;
    config.api_url = service->url("/");
    config.jwks_url = service->url("/jwks");
    config.device_id = "dev-1";
    config.console_backend = consoles;
    auto ports = supervisor::device_ws::start_device_ws(config);
    EXPECT_TRUE(ports.has_value()) << ports.error();
    port = ports ? ports->local_port : 0;
  }

  ~HostBehindDeviceSocket() {
    supervisor::device_ws::stop_device_ws();
    if (!loop.joinable()) return;
    (void)post->send(host::ParentGone{});
    post.reset();
    loop.join();
  }

  void start(const Value& request) {
    ASSERT_TRUE(client->send(request));
    ASSERT_TRUE(client->event_of("server-started"));
  }

  // Makes the worker print a console line of the server, and waits until the host has
  // recorded it.
  void print(const std::string& server_id, const std::string& line) {
    const std::size_t before =
        consoles->read_console(server_id, 0, supervisor::device_ws::every_kept_line).lines.size();
    const json event{{"event", "server-log"}, {"serverId", server_id}, {"line", line}};
    ASSERT_TRUE(client->send(
        Value{{"cmd", "console"}, {"serverId", server_id}, {"command", "emit " + event.dump()}, {"reqId", "c"}}));
    ASSERT_TRUE(test::eventually([&] {
      return consoles->read_console(server_id, 0, supervisor::device_ws::every_kept_line).lines.size() > before;
    }));
  }

  // Whether the host's client is shown `line` as a host line of the server (the worker's
  // own lines on the way are skipped).
  bool client_shown(std::string_view server_id, std::string_view line) {
    while (auto event = client->event_of("server-log", 10s)) {
      if ((*event)["serverId"] == server_id && (*event)["line"] == line) return (*event)["stream"] == "host";
    }
    return false;
  }

  [[nodiscard]] std::vector<json> worker_requests() const {
    std::vector<json> lines;
    std::ifstream in(worker_log);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }

  // A browser signed in and following the server; its history.
  RawWsClient follower(const std::string& server_id, std::string& token, json* history = nullptr) {
    RawWsClient peer(port);
    EXPECT_EQ(peer.upgrade(), 101);
    token = issuer.token("u1");
    peer.send_text(json{{"type", "auth"}, {"token", token}}.dump());
    EXPECT_EQ(next_json(peer), (json{{"type", "auth-ok"}})) << dump_log();
    peer.send_text(json{{"type", "subscribe-logs"}, {"serverId", server_id}}.dump());
    json got = next_json(peer);
    EXPECT_EQ(got["type"], "log-history");
    if (history != nullptr) *history = got;
    EXPECT_EQ(next_json(peer), (json{{"online", true}, {"serverId", server_id}, {"type", "server-status"}}));
    return peer;
  }

  std::string dump_log() const {
    std::string all;
    for (const auto& line : log.lines()) all += line.text + "\n";
    return all;
  }

  // The next text message (pings answered on the way); null on a close or the end.
  static json next_json(RawWsClient& peer, std::chrono::milliseconds limit = 15s) {
    while (true) {
      const auto read = peer.read_frame(limit);
      if (read.outcome != test::FrameOutcome::frame) return nullptr;
      if (read.frame.opcode == 9) {
        peer.send_frame(10, read.frame.payload);
        continue;
      }
      if (read.frame.opcode == 1) return json::parse(read.frame.payload);
      if (read.frame.opcode == 8) return json{{"close", read.frame.close_code().value_or(0)}};
    }
  }
};

json rcon_response(std::string_view server_id, std::string_view response, bool success) {
  return json{{"response", response}, {"serverId", server_id}, {"success", success}, {"type", "rcon-response"}};
}

TEST(DeviceSocketConsoles, FollowersSeeTheWorkersLinesAndCommandsReachIt) {
  HostBehindDeviceSocket host;
  host.start(Value{{"cmd", "start"}, {"serverId", "s1"}, {"descriptor", {{"id", "fixture"}}}, {"reqId", "r1"}});
  host.print("s1", "[12:00:00 INFO]: Done (1.2s)!");

  std::string token;
  json history;
  RawWsClient sender = host.follower("s1", token, &history);
  EXPECT_EQ(history["lines"], (json{"[12:00:00 INFO]: Done (1.2s)!"}));
  RawWsClient other = host.follower("s1", token);

  // A line the worker prints reaches both, as printed.
  host.print("s1", "[12:00:01 INFO]: Steve joined the game");
  for (RawWsClient* peer : {&sender, &other}) {
    json live = HostBehindDeviceSocket::next_json(*peer);
    EXPECT_EQ(live["type"], "log");
    EXPECT_EQ(live["line"], "[12:00:01 INFO]: Steve joined the game");
  }

  // A command goes through the host loop to the worker under the host's own request id;
  // the sender gets the worker's answer, the other follower its copy.
  sender.send_text(R"({"type":"rcon","serverId":"s1","command":"list"})");
  EXPECT_EQ(HostBehindDeviceSocket::next_json(sender), rcon_response("s1", "list", true));
  EXPECT_EQ(HostBehindDeviceSocket::next_json(other), rcon_response("s1", "list", true));
  EXPECT_FALSE(sender.readable_within(500ms));
  const auto requests = host.worker_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(),
            (json{{"cmd", "console"}, {"command", "list"}, {"reqId", "device-1"}, {"serverId", "s1"}}));
  // The host's own clients see the answer as a host line of the server.
  EXPECT_TRUE(host.client_shown("s1", "list"));

  // Once the server has stopped the browser hears so, and the worker is asked nothing.
  ASSERT_TRUE(host.client->send(R"({"cmd":"stop","serverId":"s1"})"));
  ASSERT_TRUE(host.client->event_of("server-stopped"));
  const std::size_t asked = host.worker_requests().size();
  sender.send_text(R"({"type":"rcon","serverId":"s1","command":"list"})");
  EXPECT_EQ(HostBehindDeviceSocket::next_json(sender), rcon_response("s1", "The server is not running.", false));
  EXPECT_EQ(host.worker_requests().size(), asked);
}

TEST(DeviceSocketConsoles, OperatorChangesOnAHostedMinecraftServerAreSavedAndShown) {
  HostBehindDeviceSocket host;
  host.service->route("/api/server/mc/", [](const test::FixtureRequest& request) {
    if (request.method == "GET")
      return FixtureReply::text(200, R"({"config":{"environment_variables":{"OPS":"alex"}}})");
    return FixtureReply::text(200, "{}");
  });
  const fs::path folder = host.dir / "mc";
  fs::create_directories(folder);
  host.start(Value{{"cmd", "start-minecraft"}, {"serverId", "mc"}, {"workingDir", folder.string()}, {"reqId", "r"}});

  std::string token;
  RawWsClient peer = host.follower("mc", token);
  peer.send_text(R"({"type":"rcon","serverId":"mc","command":"op Steve"})");
  EXPECT_EQ(HostBehindDeviceSocket::next_json(peer), rcon_response("mc", "op Steve", true));

  // The change is saved with the user's own sign-in, and the console says so: in the
  // host's history, to the browser and to the host's clients.
  const std::string notice = "[Vantrel] Operator change saved to server settings: ops=[alex, Steve]";
  json live = HostBehindDeviceSocket::next_json(peer);
  EXPECT_EQ(live["type"], "log");
  EXPECT_EQ(live["line"], notice);
  const auto requests = host.service->requests_to("/api/server/mc/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + token);
  EXPECT_EQ(json::parse(requests[1].body), (json{{"environment_variables", {{"OPS", "alex,Steve"}}}}));
  EXPECT_EQ(host.consoles->read_console("mc", 0, supervisor::device_ws::every_kept_line).lines.back(), notice);
  EXPECT_TRUE(host.client_shown("mc", notice));
}

}  // namespace
}  // namespace vantrel::game::host_consoles
