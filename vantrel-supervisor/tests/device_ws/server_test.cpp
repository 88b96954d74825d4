#include "supervisor/device_ws/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/held_job.hpp"
#include "support/device_ws/log.hpp"
#include "support/free_port.hpp"
#include "support/listening_sockets.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using test::FrameOutcome;
using test::RawWsClient;

class DeviceWsServer : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_device_ws();
    set_device_ws_timings({});
  }

  // A link-less start as the host makes it: gateway TLS, a system-chosen local port.
  static DeviceSocketConfig gateway_config(std::uint16_t port = 0) {
    DeviceSocketConfig config;
    config.gateway_tls = true;
    config.relay_chat = true;
    config.port = port;
    return config;
  }

  test::DeviceWsLogCapture log;
};

// Listening TCP sockets of this process.
std::set<test::TcpListener> own_listeners() { return test::tcp_listeners_of(::getpid()); }

TEST_F(DeviceWsServer, StartsOnceStopsOnceAndTheSlotTellsWhetherItRuns) {
  EXPECT_FALSE(errors::device_ws_running());
  auto ports = start_device_ws(gateway_config());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  EXPECT_NE(ports->local_port, 0);
  EXPECT_NE(ports->tls_port, 0);
  EXPECT_NE(ports->local_port, ports->tls_port);
  EXPECT_TRUE(errors::device_ws_running());

  auto second = start_device_ws(gateway_config());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "the device websocket is already running");
  // The first goes on serving.
  RawWsClient peer(ports->local_port);
  EXPECT_EQ(peer.upgrade(), 101);

  stop_device_ws();
  EXPECT_FALSE(errors::device_ws_running());
  EXPECT_TRUE(own_listeners().empty());
  // Later stops find the slot empty and wait for nothing (not even a shutdown limit made
  // longer than the check allows).
  DeviceWsTimings long_shutdown;
  long_shutdown.shutdown_limit = test::long_wait;
  set_device_ws_timings(long_shutdown);
  const auto started = std::chrono::steady_clock::now();
  stop_device_ws();
  stop_device_ws();
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::long_wait / 2);
  EXPECT_THROW(RawWsClient late(ports->local_port), std::runtime_error);
}

TEST_F(DeviceWsServer, TakenPortFailsWithTheSystemTextAndLeavesNothingBound) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  const auto before = own_listeners();
  ASSERT_TRUE(std::ranges::any_of(before, [&](const test::TcpListener& listener) { return listener.port == port; }));

  auto refused = start_device_ws(gateway_config(port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the device websocket could not bind: Address already in use");
  EXPECT_EQ(own_listeners(), before);
  EXPECT_FALSE(errors::device_ws_running());
  ::close(taken);

  auto later = start_device_ws(gateway_config());
  ASSERT_TRUE(later.has_value()) << later.error();
}

TEST_F(DeviceWsServer, RestartWithTheSamePortBindsItAgainAndPicksANewTlsPort) {
  const std::uint16_t port = test::free_loopback_port();
  auto first = start_device_ws(gateway_config(port));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->local_port, port);
  {
    // A connection the stop cuts leaves its port in TIME_WAIT; the new bind must not mind.
    RawWsClient peer(port);
    ASSERT_EQ(peer.upgrade(), 101);
    stop_device_ws();
    EXPECT_TRUE(peer.wait_ended(5s));
  }
  auto second = start_device_ws(gateway_config(port));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->local_port, port);
  EXPECT_NE(second->tls_port, first->tls_port);
  RawWsClient peer(port);
  EXPECT_EQ(peer.upgrade(), 101);
}

TEST_F(DeviceWsServer, GatewayModeClosesPublicConnectionsForWantOfACertificate) {
  auto ports = start_device_ws(gateway_config());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  RawWsClient client(ports->tls_port);
  std::string received;
  EXPECT_TRUE(client.wait_ended(5s, &received));
  EXPECT_EQ(received, "");
  ASSERT_TRUE(log.wait_for("a connection arrived before there was a certificate", test::long_wait));
  EXPECT_EQ(log.count("[DeviceWs] the gateway terminates TLS for this link — no certificate is ordered here"), 1u);
  EXPECT_EQ(log.count("serving plaintext"), 0u);
}

struct ModeCase {
  std::string name;
  std::optional<std::string> hostname;
  bool storage_dir = false;
  bool challenge_port = false;
  bool report_context = false;
  std::optional<std::string> filed;  // the message of the one stash file, when one is made
};

TEST_F(DeviceWsServer, PlaintextModeWarnsAndFilesWhatANamedDeviceLacks) {
  const std::vector<ModeCase> cases = {
      {"no hostname", std::nullopt, false, true, true, std::nullopt},
      {"no storage", "device.test", false, true, true,
       "a named device was started without storageDir — serving plaintext"},
      {"neither", "device.test", false, false, true,
       "a named device was started without storageDir and challengePort — serving plaintext"},
      {"no challenge port", "device.test", true, false, true,
       "a named device was started without challengePort — serving plaintext"},
      {"no context", "device.test", false, false, false, std::nullopt},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir crashes;
    errors::set_app_errors_dir(crashes.path().string());
    test::TempDir storage;
    log.clear();
    DeviceSocketConfig config;
    config.hostname = c.hostname;
    if (c.storage_dir) config.storage_dir = storage.path();
    if (c.challenge_port) config.challenge_port = 8080;
    if (c.report_context) {
      core::reporting::Context context;
      context.device_id = "dev-1";
      context.session = "host-1";
      config.report_context = context;
    }
    auto ports = start_device_ws(config);
    ASSERT_TRUE(ports.has_value()) << ports.error();
    ASSERT_TRUE(log.wait_for("no hostname or storage — serving plaintext, which no browser will use", test::long_wait));
    if (c.filed) {
      ASSERT_TRUE(log.wait_for("recorded cert-misconfigured for the next launch to report", test::long_wait));
    }
    stop_device_ws();

    const auto files = errors::scan_crash_stash(crashes.path() / "app-errors");
    if (!c.filed) {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(log.count("recorded"), 0u);
      EXPECT_EQ(log.lines().size(), 1u);
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const auto stashed = nlohmann::json::parse(test::read_file(files.front()));
    const auto& occurrence = stashed["occurrence"];
    EXPECT_EQ(occurrence["kind"], "cert-misconfigured");
    EXPECT_EQ(occurrence["message"], *c.filed);
    EXPECT_EQ(occurrence["severity"], "fatal");
    EXPECT_EQ(occurrence["source"], "native");
    EXPECT_EQ(occurrence["location"], "device-ws/tls");
    EXPECT_EQ(stashed["context"]["deviceId"], "dev-1");
    // The message is filed, not logged.
    EXPECT_EQ(log.count("a named device"), 0u);
  }
}

TEST_F(DeviceWsServer, StopDropsPeersWithoutCloseFramesAndWaitsForABlockingJobOnlyASecond) {
  DeviceWsTimings timings;
  timings.auth_window = 60s;
  set_device_ws_timings(timings);
  auto ports = start_device_ws(gateway_config());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  RawWsClient first(ports->local_port);
  RawWsClient second(ports->local_port);
  ASSERT_EQ(first.upgrade(), 101);
  ASSERT_EQ(second.upgrade(), 101);

  test::DeviceWsHeldJob held;
  auto job_finished = std::make_shared<std::atomic<bool>>(false);
  // A coroutine's parameters live in its frame (a lambda's captures would not); the job is
  // one, so a named value: GCC 12 destroys a temporary of a co_await expression twice when
  // the frame is dropped while it waits.
  auto wait_in_a_job = [](std::move_only_function<int()> job, std::shared_ptr<int> /*frame_token*/,
                          std::shared_ptr<std::atomic<bool>> finished) -> boost::asio::awaitable<void> {
    auto done = co_await device_ws_spawn_task<int>(std::move(job));
    finished->store(done.has_value());
  };
  std::move_only_function<int()> job = held.job(1);
  std::shared_ptr<int> frame_token = held.frame_token();
  ASSERT_TRUE(
      spawn_in_running_device_ws([&] { return wait_in_a_job(std::move(job), std::move(frame_token), job_finished); }));
  ASSERT_TRUE(test::eventually([&] { return held.started(); }));

  const auto started = std::chrono::steady_clock::now();
  stop_device_ws();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 900ms);  // it did wait for the job, up to its limit
  for (RawWsClient* peer : {&first, &second}) {
    std::string received;
    EXPECT_TRUE(peer->wait_ended(5s, &received));
    EXPECT_EQ(received, "");  // no close frame, nothing at all
  }
  // The waiting task went with the server while the job still ran.
  EXPECT_TRUE(test::eventually([&] { return !held.frame_held(); }));
  EXPECT_TRUE(held.job_held());

  // The job ends on its own later and finds its task gone: once its thread has let go of
  // it, the thread has also handed its end to the stopped server.
  held.let_end();
  EXPECT_TRUE(test::eventually([&] { return !held.job_held(); }));
  EXPECT_FALSE(job_finished->load());
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
