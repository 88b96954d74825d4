#include "game/host/device_link/device_link.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/host/device_link/device_tunnel.hpp"
#include "supervisor/device_ws/server.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

const Value provisioned{
    {"native_config", Value{{"client_privkey", "priv"}, {"gateway_pubkey", "peer"}, {"link_address", "gw:51820"}}},
    {"fqdn", "d1.example"},
    {"ws_url", "wss://d1.example/ws"},
    {"ws_tls", "gateway"}};

bool accepts_tcp(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

// The product's web service with a link_up that answers "not yet" a number of
// times.
class DeviceLinking : public ::testing::Test {
 protected:
  void SetUp() override {
    poll_env_.emplace("VANTREL_HOST_LINK_POLL_MS", "0");
    service.route("/api/device/D/link_up/", [this](const test::FixtureRequest &request) {
      if (request.method == "POST") return test::FixtureReply::text(200, R"({"task":"t1&x=2"})", "application/json");
      if (polls.fetch_add(1) < not_yet)
        return test::FixtureReply::text(200, R"({"status":"pending"})", "application/json");
      return test::FixtureReply::text(200, provisioned.dump(), "application/json");
    });
    config.jwks_url = service.url("/jwks");
    config.storage_dir = (folder / "store").string();
    config.wireproxy_path = test::test_program("fake_tunnel");
    config.conf_path = (folder / "tunnel.conf").string();
    steps_env_.emplace("FAKE_TUNNEL_STEPS", (folder / "steps").string());
    test::write_file(folder / "steps", "");
  }
  void TearDown() override { supervisor::device_ws::stop_device_ws(); }
  std::optional<test::ScopedEnv> poll_env_;
  std::optional<test::ScopedEnv> steps_env_;

  DeviceLinkJob job() const {
    return DeviceLinkJob{{}, {service.url(""), "device-token", "user-token"}, "D", config, nullptr, 0};
  }

  test::TestNetworkScope network;
  test::HttpFixture service{test::shared_test_ca().server};
  std::atomic<int> polls{0};
  int not_yet = 3;
  test::TempDir folder;
  DeviceSocketConfig config;
};

TEST_F(DeviceLinking, AProvisionedLinkStartsThePublicSocketAndWritesThePrivateTunnelConfig) {
  auto outcome = run_device_link_attempt(job());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->gateway_tls);
  EXPECT_EQ(outcome->fqdn, "d1.example");
  EXPECT_EQ(outcome->ws_url, "wss://d1.example/ws");
  EXPECT_TRUE(accepts_tcp(outcome->port));

  const auto requests = service.requests_to("/api/device/D/link_up/");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(Value::parse(requests[0].body), Value({{"ws_tls", "gateway"}}));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer user-token");
  // The task is one query value, whatever it holds.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/device/D/link_up/?result=t1%26x%3D2");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer user-token");

  struct stat status {};
  ASSERT_EQ(::stat(config.conf_path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  core::tunnel::TunnelSpec expected{"priv",       "peer",       "gw:51820",
                                    std::nullopt, std::nullopt, {{4000, outcome->port, false}}};
  EXPECT_EQ(test::read_file(config.conf_path), core::tunnel::write_wireproxy_config(expected));
}

TEST_F(DeviceLinking, AJobEndsWithTheFirstFailureOfItsSteps) {
  not_yet = 100;
  auto outcome = run_device_link_attempt(job());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "The device's link was not provisioned in time.");
  EXPECT_EQ(polls.load(), 20);

  service.route("/api/device/E/link_up/", [](const test::FixtureRequest &) {
    return test::FixtureReply::text(200, R"({"task":""})", "application/json");
  });
  auto no_task = job();
  no_task.device_id = "E";
  EXPECT_EQ(run_device_link_attempt(no_task).error(), "link_up gave no task");

  auto refused = job();
  refused.device_id = "F";
  EXPECT_TRUE(run_device_link_attempt(refused).error().starts_with("link_up was refused: "));
}

// The loop's side, with the job run inline and its result handed straight back.
class DeviceLinkLoop : public DeviceLinking {
 protected:
  void SetUp() override {
    DeviceLinking::SetUp();
    auto channel = supervisor::make_unbounded_channel<HostMessage>();
    state.sender = channel.sender;
    use_link_job_starter([this](DeviceLinkJob job) { results.push_back(run_device_link_attempt(job)); });
    {
      std::lock_guard guard(state.reports.device_id->lock);
      state.reports.device_id->value = "D";
    }
    std::lock_guard guard(state.reports.credentials->lock);
    state.reports.credentials->value = host_reports::ApiCredentials{service.url(""), "device-token", "user-token"};
  }
  void TearDown() override {
    use_link_job_starter({});
    if (state.link) drop_device_link(std::move(*state.link));
    DeviceLinking::TearDown();
  }

  Value request() const {
    return Value{{"cmd", "device-link"},
                 {"jwksUrl", config.jwks_url},
                 {"storageDir", config.storage_dir},
                 {"wireproxyPath", config.wireproxy_path},
                 {"confPath", config.conf_path}};
  }

  HostState state;
  std::vector<LinkOutcome> results;
};

TEST_F(DeviceLinkLoop, ALinkedDeviceRunsItsTunnelAndUnlinkingTakesEverythingDown) {
  handle_device_link_request(state, 1, request());
  EXPECT_TRUE(state.linking);
  EXPECT_TRUE(state.device_socket_started);
  ASSERT_EQ(results.size(), 1u);
  const std::string log = test::capture_stderr([&] { finish_device_link(state, std::move(results.front())); });
  ASSERT_TRUE(state.link.has_value()) << log;
  EXPECT_NE(log.find("] The device is linked (port " + std::to_string(state.link->port) + ", gateway TLS)."),
            std::string::npos)
      << log;
  EXPECT_FALSE(state.linking);
  ASSERT_TRUE(state.link->tunnel.has_value());
  const std::uint32_t tunnel = state.link->tunnel->pid;
  const std::uint16_t port = state.link->port;
  EXPECT_FALSE(state.last_link_request->contains("userToken"));

  // Already linked: nothing new starts.
  handle_device_link_request(state, 1, request());
  EXPECT_EQ(results.size(), 1u);

  unlink_device(state);
  EXPECT_FALSE(state.link.has_value());
  EXPECT_TRUE(test::eventually([&] { return ::kill(static_cast<pid_t>(tunnel), 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(config.conf_path));
  EXPECT_FALSE(supervisor::device_ws::device_ws_slot_filled());
  EXPECT_FALSE(accepts_tcp(port));
}

TEST_F(DeviceLinkLoop, RefusedRequestsAndFailedAttemptsWithTheirRetries) {
  Value missing = request();
  missing["confPath"] = "";
  handle_device_link_request(state, 1, missing);
  EXPECT_FALSE(state.linking);
  {
    std::lock_guard guard(state.reports.credentials->lock);
    state.reports.credentials->value->user_token.reset();
  }
  handle_device_link_request(state, 1, request());
  EXPECT_FALSE(state.linking);
  EXPECT_TRUE(results.empty());
  {
    std::lock_guard guard(state.reports.credentials->lock);
    state.reports.credentials->value->user_token = "user-token";
  }

  // Never provisioned: a retry 30 s on, then 60 s after the next failure.
  not_yet = 1'000;
  handle_device_link_request(state, 1, request());
  ASSERT_EQ(results.size(), 1u);
  const auto before = HostClock::now();
  std::string log = test::capture_stderr([&] { finish_device_link(state, std::move(results.back())); });
  EXPECT_NE(log.find("] The device could not be linked: The device's link was "
                     "not provisioned in time. Trying again "
                     "in 30 s."),
            std::string::npos)
      << log;
  ASSERT_TRUE(state.link_retry.has_value());
  EXPECT_GE(state.link_retry->first - before, 30s);
  EXPECT_TRUE(supervisor::device_ws::device_ws_slot_filled());  // the local socket waits
                                                                // with the host

  // The retry runs when due, without a client.
  log = test::capture_stderr([&] { device_link_tick(state, state.link_retry->first); });
  EXPECT_NE(log.find("] Linking the device again."), std::string::npos) << log;
  ASSERT_EQ(results.size(), 2u);
  log = test::capture_stderr([&] { finish_device_link(state, std::move(results.back())); });
  EXPECT_NE(log.find("Trying again in 60 s."), std::string::npos) << log;

  // A request while a job runs gets nothing; after an unlink it waits for the
  // job's end.
  state.link_retry.reset();
  use_link_job_starter([](DeviceLinkJob) {});
  handle_device_link_request(state, 1, request());
  ASSERT_TRUE(state.linking);
  handle_device_link_request(state, 2, request());
  EXPECT_FALSE(state.queued_link_request.has_value());
  unlink_device(state);
  handle_device_link_request(state, 3, request());
  ASSERT_TRUE(state.queued_link_request.has_value());
  EXPECT_EQ(state.queued_link_request->second, 3u);
  std::vector<DeviceLinkJob> started;
  use_link_job_starter([&](DeviceLinkJob job) { started.push_back(std::move(job)); });
  finish_device_link(state, std::unexpected(std::string("late")));
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(state.linking);
  EXPECT_FALSE(state.link_retry.has_value());
}

TEST_F(DeviceLinkLoop, RepeatedFailuresWaitThirtySixtyOneTwentyThenThreeHundredSeconds) {
  not_yet = 1'000'000;
  handle_device_link_request(state, 1, request());
  for (const int seconds : {30, 60, 120, 300, 300}) {
    SCOPED_TRACE(seconds);
    ASSERT_EQ(results.size(), 1u);
    const auto before = HostClock::now();
    std::string log = test::capture_stderr([&] { finish_device_link(state, std::move(results.back())); });
    results.clear();
    EXPECT_NE(log.find("Trying again in " + std::to_string(seconds) + " s."), std::string::npos) << log;
    ASSERT_TRUE(state.link_retry.has_value());
    const auto delay = state.link_retry->first - before;
    EXPECT_GE(delay, std::chrono::seconds(seconds));
    EXPECT_LT(delay, std::chrono::seconds(seconds + 10));

    // Nothing is tried before the time; at the time the loop's tick tries again.
    device_link_tick(state, state.link_retry->first - 1ms);
    EXPECT_TRUE(results.empty());
    log = test::capture_stderr([&] { device_link_tick(state, state.link_retry->first); });
    EXPECT_NE(log.find("] Linking the device again."), std::string::npos) << log;
  }

  // A request from a client starts the sequence over; the retries did not.
  ASSERT_EQ(results.size(), 1u);
  finish_device_link(state, std::move(results.back()));
  results.clear();
  state.link_retry.reset();
  handle_device_link_request(state, 1, request());
  ASSERT_EQ(results.size(), 1u);
  const std::string log = test::capture_stderr([&] { finish_device_link(state, std::move(results.back())); });
  EXPECT_NE(log.find("Trying again in 30 s."), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel::game::host
