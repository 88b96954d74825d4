// Linking a device that terminates TLS itself: the tunnel's sections for the TLS port
// and the certificate challenge, and a certificate ordered from a real ACME authority
// (pebble) through them.
#include "game/host/device_link/device_link_job.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/tunnel.hpp"
#include "supervisor/device_ws/certificates/acme/order.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/device_ws/log.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"
#include "support/loopback_connect.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// Public port → local port of each TCP section of a tunnel config.
std::map<std::uint16_t, std::uint16_t> tunnel_targets(const std::string &text) {
  std::map<std::uint16_t, std::uint16_t> targets;
  std::istringstream lines(text);
  // 0 until the section gives its ListenPort (never 0 itself). Not an optional: GCC 12
  // takes its value for uninitialised where an optimised build inlines the map lookup.
  std::uint16_t listen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      listen = 0;
    } else if (line.starts_with("ListenPort = ")) {
      listen = static_cast<std::uint16_t>(std::stoul(line.substr(13)));
    } else if (line.starts_with("Target = 127.0.0.1:") && listen != 0) {
      targets[listen] = static_cast<std::uint16_t>(std::stoul(line.substr(19)));
    }
  }
  return targets;
}

// Stands in for the gateway and the device's tunnel in front of the challenge listener:
// each connection to `port` (where pebble checks HTTP challenges) is carried to the local
// port of the tunnel config's section for public port 8080, read when the connection
// comes.
class ChallengeRelay {
 public:
  ChallengeRelay(std::uint16_t port, fs::path conf) : conf_(std::move(conf)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      ADD_FAILURE() << "the relay cannot listen at " << port;
      return;
    }
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  ChallengeRelay(const ChallengeRelay &) = delete;
  ChallengeRelay &operator=(const ChallengeRelay &) = delete;
  ~ChallengeRelay() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard guard(lock_);
    for (auto &pump : pumps_) pump.join();
  }

  [[nodiscard]] int carried() const { return carried_.load(); }

 private:
  void accept_connections() {
    while (!stopping_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      supervisor::unique_fd incoming(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!incoming) continue;
      std::lock_guard guard(lock_);
      pumps_.emplace_back([this, incoming = std::make_shared<supervisor::unique_fd>(std::move(incoming))] {
        carry(std::move(*incoming));
      });
    }
  }

  void carry(supervisor::unique_fd incoming) {
    std::uint16_t target = 0;
    test::eventually(
        [&] {
          target = fs::exists(conf_) ? tunnel_targets(test::read_file(conf_))[8080] : 0;
          return target != 0 || stopping_;
        },
        10s);
    supervisor::unique_fd outgoing = target != 0 ? test::connect_loopback(target) : supervisor::unique_fd();
    if (!outgoing) return;
    ++carried_;
    pollfd ends[2] = {{incoming.get(), POLLIN, 0}, {outgoing.get(), POLLIN, 0}};
    bool open[2] = {true, true};
    char buffer[16 * 1024];
    while (!stopping_ && (open[0] || open[1])) {
      if (::poll(ends, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!open[side] || (ends[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int other = ends[1 - side].fd;
        const ssize_t n = ::read(ends[side].fd, buffer, sizeof buffer);
        if (n <= 0 || ::send(other, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          open[side] = false;
          ends[side].events = 0;
          ::shutdown(other, SHUT_WR);
        }
      }
    }
  }

  fs::path conf_;
  supervisor::unique_fd listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> carried_{0};
  std::thread acceptor_;
  std::mutex lock_;  // guards pumps_
  std::vector<std::thread> pumps_;
};

class DeviceTlsLink : public ::testing::Test {
 protected:
  void SetUp() override {
    poll_env_.emplace("VANTREL_HOST_LINK_POLL_MS", "0");
    tls_env_.emplace("VANTREL_DEVICE_WS_TLS", std::nullopt);
    supervisor::errors::set_app_errors_dir(crashes.path().string());
    service.route("/api/device/D/link_up/", [this](const test::FixtureRequest &request) {
      if (request.method == "POST") return test::FixtureReply::text(200, R"({"task":"t1"})", "application/json");
      std::lock_guard guard(lock);
      return test::FixtureReply::text(200, provisioned.dump(), "application/json");
    });
    config.jwks_url = service.url("/jwks");
    config.storage_dir = (folder / "store").string();
    config.wireproxy_path = test::test_program("fake_tunnel");
    config.conf_path = (folder / "tunnel.conf").string();
  }
  void TearDown() override {
    supervisor::device_ws::stop_device_ws();
    supervisor::device_ws::use_acme_directories(std::nullopt);
  }
  std::optional<test::ScopedEnv> poll_env_;
  std::optional<test::ScopedEnv> tls_env_;

  void answer(const char *ws_tls, std::optional<std::string> fqdn) {
    std::lock_guard guard(lock);
    provisioned = Value{{"native_config", Value{{"client_privkey", "priv"},
                                                {"gateway_pubkey", "peer"},
                                                {"link_address", "gw:51820"},
                                                {"address", "10.8.0.2/24"}}},
                        {"ws_url", "wss://device.test/ws"},
                        {"ws_tls", ws_tls}};
    if (fqdn) provisioned["fqdn"] = *fqdn;
  }

  [[nodiscard]] DeviceLinkJob job() const {
    return DeviceLinkJob{{}, {service.url(""), "device-token", "user-token"}, "D", config, nullptr, 0};
  }

  test::TestNetworkScope network;
  test::TempDir folder;
  test::TempDir crashes;
  test::HttpFixture service;
  std::mutex lock;  // guards provisioned
  Value provisioned;
  DeviceSocketConfig config;
};

TEST_F(DeviceTlsLink, TheTunnelCarriesTheTlsPortAndTheChallengePortOnlyWithAName) {
  struct Case {
    const char *what;
    const char *ws_tls;
    bool forced;  // VANTREL_DEVICE_WS_TLS=device
  };
  for (const Case &c :
       {Case{"device TLS asked for", "device", false}, Case{"device TLS forced over the gateway", "gateway", true}}) {
    SCOPED_TRACE(c.what);
    std::optional<test::ScopedEnv> forced;
    if (c.forced) forced.emplace("VANTREL_DEVICE_WS_TLS", "device");
    answer(c.ws_tls, std::nullopt);
    auto outcome = run_device_link_attempt(job());
    forced.reset();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(outcome->gateway_tls);
    EXPECT_EQ(outcome->fqdn, std::nullopt);
    const std::string text = test::read_file(config.conf_path);
    const auto targets = tunnel_targets(text);
    ASSERT_EQ(targets.size(), 1u) << text;
    ASSERT_TRUE(targets.contains(8443)) << text;
    EXPECT_NE(targets.at(8443), outcome->port) << "the public side is the TLS listener, not the local one";
    core::tunnel::TunnelSpec expected{"priv", "peer", "gw:51820", "10.8.0.2/24", std::nullopt, {}};
    EXPECT_EQ(text, core::tunnel::write_wireproxy_config(device_port_list(expected, targets.at(8443), false, 0)));
    supervisor::device_ws::stop_device_ws();
  }
}

TEST_F(DeviceTlsLink, WithANameTheCertificateIsOrderedThroughTheChallengeSection) {
  test::DeviceWsLogCapture log;
  // Pebble checks HTTP challenges at this port of the name's address (127.0.0.1), where
  // the relay carries them on as the gateway's port 8080 and the tunnel would.
  const std::uint16_t challenge_entry = test::free_loopback_port();
  ChallengeRelay relay(challenge_entry, config.conf_path);
  test::PebbleOptions options;
  options.http_port = challenge_entry;
  test::Pebble pebble(options);
  supervisor::device_ws::use_acme_directories(
      supervisor::device_ws::AcmeDirectories{pebble.directory(), "https://127.0.0.1:9/dir"});

  answer("device", "device.test");
  auto outcome = run_device_link_attempt(job());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->gateway_tls);
  EXPECT_EQ(outcome->fqdn, "device.test");
  const std::string text = test::read_file(config.conf_path);
  const auto targets = tunnel_targets(text);
  ASSERT_EQ(targets.size(), 2u) << text;
  ASSERT_TRUE(targets.contains(8443) && targets.contains(8080)) << text;
  EXPECT_NE(targets.at(8443), targets.at(8080));
  core::tunnel::TunnelSpec expected{"priv", "peer", "gw:51820", "10.8.0.2/24", std::nullopt, {}};
  EXPECT_EQ(text,
            core::tunnel::write_wireproxy_config(device_port_list(expected, targets.at(8443), true, targets.at(8080))));

  // The order's challenge came in through the 8080 section, and the certificate it got is
  // what the 8443 section's port serves.
  ASSERT_TRUE(log.wait_for("serving TLS for device.test", 60s)) << pebble.log().log();
  EXPECT_GE(relay.carried(), 1);
  const std::string chain = test::read_file(fs::path(config.storage_dir) / "chain.pem");
  EXPECT_EQ(test::probe_tls(targets.at(8443), "-tls1_3").leaf_der, test::first_certificate_der(chain));
}

}  // namespace
}  // namespace vantrel::game::host
