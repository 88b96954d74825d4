#include "game/host/device_link/server_tunnel_drive.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_fixture.hpp"
#include "support/socket_pair.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

Value server_record_reply(Value current_device, std::optional<std::string> target,
                          std::optional<Value> native = std::nullopt) {
  Value config{{"current_device", std::move(current_device)}};
  if (target) config["target_state"] = *target;
  if (native) config["links"] = Value::array({Value{{"native_config", *native}}});
  return Value{{"config", config}};
}

const Value fresh_keys{{"client_privkey", " new-private \n"},
                       {"gateway_pubkey", "new-peer"},
                       {"link_address", "203.0.113.9:51820"},
                       {"address", "10.9.0.2/24"},
                       {"allowed_ips", 7}};

TEST(ServerHosting, TheRecordSaysWhoHostsTheServer) {
  struct Case {
    std::string name;
    Value reply;
    std::string expected;  // "unknown", "elsewhere:<id>" or "here"
  };
  const std::vector<Case> cases = {
      {"same text", server_record_reply("d1", "running"), "here"},
      {"number as text", server_record_reply(17, "running"), "here"},
      {"another device", server_record_reply("d2", "running"), "elsewhere:d2"},
      {"fraction", server_record_reply(2.5, std::nullopt), "elsewhere:2.5"},
      {"case differs", server_record_reply("D1", std::nullopt), "elsewhere:D1"},
      {"empty device", server_record_reply("", "running"), "unknown"},
      {"device is null", server_record_reply(nullptr, "running"), "unknown"},
      {"no config", Value{{"links", Value::array()}}, "unknown"},
      {"not an object", Value::array(), "unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = c.name == "number as text" ? "17" : "d1";
    const ServerHosting hosting = read_server_hosting(c.reply, device);
    if (c.expected == "unknown") {
      EXPECT_TRUE(std::holds_alternative<HostingUnknown>(hosting));
    } else if (c.expected == "here") {
      ASSERT_TRUE(std::holds_alternative<HostedHere>(hosting));
      EXPECT_EQ(std::get<HostedHere>(hosting).target_state, "running");
    } else {
      ASSERT_TRUE(std::holds_alternative<HostedElsewhere>(hosting));
      EXPECT_EQ("elsewhere:" + std::get<HostedElsewhere>(hosting).device, c.expected);
    }
  }
}

TEST(ServerHosting, LinkKeysAreTrimmedAndNeedAllThreeRequiredTexts) {
  const auto keys = read_link_native_config(server_record_reply("d1", "running", fresh_keys));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->private_key, "new-private");
  EXPECT_EQ(keys->peer_public_key, "new-peer");
  EXPECT_EQ(keys->endpoint, "203.0.113.9:51820");
  EXPECT_EQ(keys->address, "10.9.0.2/24");
  EXPECT_EQ(keys->allowed_ips, std::nullopt);
  EXPECT_TRUE(keys->forwarded_ports.empty());

  Value blank = fresh_keys;
  blank["client_privkey"] = "  ";
  EXPECT_FALSE(read_link_native_config(server_record_reply("d1", "running", blank)).has_value());
  Value empty_links = server_record_reply("d1", "running");
  empty_links["config"]["links"] = Value::array();
  EXPECT_FALSE(read_link_native_config(empty_links).has_value());
}

// A host with one running server whose worker input is a real pipe, and its
// tunnel down.
class DriveServerTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    worker_output = supervisor::unique_fd(ends[0]);
    auto channel = supervisor::make_unbounded_channel<HostMessage>();
    state.sender = channel.sender;
    ServerRecord &record = state.servers["s1"];
    record.run_state = "running";
    record.input.pipe = supervisor::unique_fd(ends[1]);
    config_path = (folder / "s1.conf").string();
  }
  void TearDown() override {
    // The client's writer ends once its outbox closes and its socket goes.
    for (auto &[id, client] : state.clients) {
      client.outbox->close();
      (void)::shutdown(client.socket.get(), SHUT_RDWR);
    }
  }

  // A connected client, an application until marked an observer.
  void connect_client() {
    test::SocketPair pair = test::socket_pair();
    ASSERT_TRUE(pair.host_side);
    client_side = std::move(pair.client_side);
    accept_client(state, 1, std::move(pair.host_side));
  }

  // Every line the worker has been sent so far.
  std::vector<Value> worker_lines() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(worker_output.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    std::vector<Value> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(Value::parse(text.substr(at, end - at)));
    }
    return lines;
  }

  std::string drive(ServerHosting hosting) {
    return test::capture_stderr([&] { drive_server_tunnel(state, "s1", std::move(hosting), now); });
  }

  test::TempDir folder;
  HostState state;
  supervisor::unique_fd worker_output;
  supervisor::unique_fd client_side;
  std::string config_path;
  const HostClock::time_point now = HostClock::now();
};

TEST_F(DriveServerTunnel, NoAnswerAsksAgainInFifteenSeconds) {
  EXPECT_EQ(drive(HostingUnknown{}), "");
  EXPECT_EQ(state.servers["s1"].tunnel_check_at, now + 15s);
  EXPECT_TRUE(worker_lines().empty());
}

TEST_F(DriveServerTunnel, AnotherHostMakesTheServerStandDown) {
  const std::string log = drive(HostedElsewhere{"d2"});
  EXPECT_NE(log.find("] s1 is hosted on another device now; stopping it here "
                     "without touching its link."),
            std::string::npos)
      << log;
  EXPECT_TRUE(state.servers["s1"].stand_down);
  EXPECT_EQ(worker_lines(), (std::vector<Value>{Value{{"cmd", "stop"}, {"serverId", "s1"}}}));
}

TEST_F(DriveServerTunnel, HostedHereAndRunningRekeysOnlyWhatChangedAndRestartsTheTunnel) {
  core::tunnel::TunnelSpec old_spec{"old-private", "old-peer",   "198.51.100.1:51820",
                                    std::nullopt,  std::nullopt, {{4000, 25565, false}}};
  test::write_file(config_path, core::tunnel::write_wireproxy_config(old_spec));
  state.servers["s1"].tunnel_request = std::pair{std::string("/bin/wireproxy"), config_path};
  const auto keys = read_link_native_config(server_record_reply("d1", "running", fresh_keys));

  std::string log = drive(HostedHere{"running", keys});
  EXPECT_NE(log.find("] s1's link has new keys; rewrote its tunnel config."), std::string::npos) << log;
  EXPECT_NE(log.find("] This device still hosts s1; restarting its tunnel."), std::string::npos) << log;
  const std::string rewritten = test::read_file(config_path);
  EXPECT_EQ(rewritten, core::tunnel::rekey_tunnel_config(core::tunnel::write_wireproxy_config(old_spec), *keys));
  EXPECT_NE(rewritten.find("25565"), std::string::npos);
  const Value restart{
      {"cmd", "start-tunnel"}, {"serverId", "s1"}, {"binPath", "/bin/wireproxy"}, {"confPath", config_path}};
  EXPECT_EQ(worker_lines(), (std::vector<Value>{restart}));

  // The same keys again: no write, no line about keys, the restart all the
  // same.
  log = drive(HostedHere{"running", keys});
  EXPECT_EQ(log.find("new keys"), std::string::npos) << log;
  EXPECT_EQ(test::read_file(config_path), rewritten);
  EXPECT_EQ(worker_lines(), (std::vector<Value>{restart}));

  // Without a tunnel request nothing happens.
  state.servers["s1"].tunnel_request.reset();
  EXPECT_EQ(drive(HostedHere{"running", keys}), "");
  EXPECT_TRUE(worker_lines().empty());
}

TEST_F(DriveServerTunnel, AStoppedServerIsStoppedOnlyWhenNoApplicationDecides) {
  connect_client();
  std::string log = drive(HostedHere{"stopped", std::nullopt});
  EXPECT_NE(log.find("] s1 is no longer meant to run; its tunnel stays down."), std::string::npos) << log;
  EXPECT_TRUE(worker_lines().empty());

  state.clients.at(1).observer = true;
  log = drive(HostedHere{std::nullopt, std::nullopt});
  EXPECT_NE(log.find("is no longer meant to run"), std::string::npos) << log;
  EXPECT_TRUE(worker_lines().empty());
  log = drive(HostedHere{"stopped", std::nullopt});
  EXPECT_NE(log.find("] s1 was stopped from the dashboard; stopping it here."), std::string::npos) << log;
  EXPECT_EQ(worker_lines(), (std::vector<Value>{Value{{"cmd", "stop"}, {"serverId", "s1"}}}));
}

TEST_F(DriveServerTunnel, AnswersForAServerThatMovedOnAreDropped) {
  state.servers["s1"].tunnel_up = true;
  EXPECT_EQ(drive(HostedElsewhere{"d2"}), "");
  state.servers["s1"].tunnel_up = false;
  state.servers["s1"].run_state = "stopping";
  EXPECT_EQ(drive(HostingUnknown{}), "");
  EXPECT_FALSE(state.servers["s1"].tunnel_check_at);
  EXPECT_FALSE(state.servers["s1"].stand_down);
  EXPECT_TRUE(worker_lines().empty());
}

TEST(DeviceLinkStateJob, AsksWithTheDeviceTokenAndPostsOneAnswer) {
  test::TestNetworkScope network;
  test::HttpFixture service(test::shared_test_ca().server);
  int status = 200;
  service.route("/api/server/s1/", [&](const test::FixtureRequest &) {
    return test::FixtureReply::text(status, server_record_reply("d2", "running").dump(), "application/json");
  });
  service.route("/api/server/..%2Fx/", [&](const test::FixtureRequest &) {
    return test::FixtureReply::text(200, server_record_reply("d1", "running").dump(), "application/json");
  });
  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  const host_reports::ApiCredentials credentials{service.url(""), "device-token", "user-token"};
  auto ask = [&](const std::string &server_id) {
    std::string log =
        test::capture_stderr([&] { device_link_state_job(channel.sender, server_id, std::string("d1"), credentials); });
    auto message = channel.receiver.try_receive();
    EXPECT_TRUE(message.item.has_value());
    return std::pair{std::get<HostingAnswer>(std::move(*message.item)), log};
  };

  auto [answer, log] = ask("s1");
  EXPECT_EQ(answer.server_id, "s1");
  ASSERT_TRUE(std::holds_alternative<HostedElsewhere>(answer.hosting));
  const auto seen = service.requests_to("/api/server/s1/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer device-token");

  // An id with a slash stays one path segment.
  std::tie(answer, log) = ask("../x");
  EXPECT_TRUE(std::holds_alternative<HostedHere>(answer.hosting));

  status = 500;
  std::tie(answer, log) = ask("s1");
  EXPECT_TRUE(std::holds_alternative<HostingUnknown>(answer.hosting));
  EXPECT_NE(log.find("] Could not ask the API who hosts s1: "), std::string::npos) << log;

  // Without credentials: no question, an unknown answer at once.
  device_link_state_job(channel.sender, "s1", std::string("d1"), std::nullopt);
  auto message = channel.receiver.try_receive();
  ASSERT_TRUE(message.item.has_value());
  EXPECT_TRUE(std::holds_alternative<HostingUnknown>(std::get<HostingAnswer>(*message.item).hosting));
  EXPECT_EQ(service.requests_to("/api/server/s1/").size(), 2u);
}

}  // namespace
}  // namespace vantrel::game::host
