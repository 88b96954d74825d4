// The host's limit of open files and the device socket's share of it: the caps it is
// given under each limit, and a real host under a hard limit of 1,024 whose device
// socket is flooded with silent TLS connections while the application and a browser
// come in.
#include "game/host/open_file_limit.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "game/host/clients/connections.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/device_link_service.hpp"
#include "support/flood_process.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/loopback_connect.hpp"
#include "support/pretender_flood.hpp"
#include "support/process_limits.hpp"
#include "support/silent_flood.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using supervisor::device_ws::AdmissionCaps;
using namespace std::chrono_literals;

// The device socket gets what the host's clients, workers and own descriptors leave,
// never more than half of the limit, never less than a handful and never more than the
// most it is given, shared as the defaults share theirs; one source's share is the
// defaults' at most.
TEST(OpenFileLimit, TheDeviceSocketGetsWhatTheHostsClientsAndWorkersLeave) {
  const AdmissionCaps defaults;
  struct Case {
    std::uint64_t open_files;
    AdmissionCaps caps;
  };
  const Case cases[] = {
      {RLIM_INFINITY, {2'730, 1'366, 16}},
      {1'048'576, {2'730, 1'366, 16}},
      {20'000, {2'730, 1'366, 16}},
      {4'096, {1'365, 683, 16}},
      {2'000, {666, 334, 16}},
      {1'312, defaults},
      {1'311, {255, 128, 16}},
      {1'024, {64, 32, 4}},
      {940, {8, 4, 1}},
      {512, {8, 4, 1}},
      {16, {8, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_files);
    EXPECT_EQ(device_socket_caps(c.open_files), c.caps);
  }

  const std::uint64_t host_needs = kMostClients * kDescriptorsPerClient + kWorkerDescriptors + kOwnDescriptors;
  for (std::uint64_t open_files = 64; open_files <= 14'000; ++open_files) {
    SCOPED_TRACE(open_files);
    const AdmissionCaps caps = device_socket_caps(open_files);
    const std::uint64_t waiting = caps.tls_handshakes + caps.waiting_to_authenticate;
    EXPECT_LE(waiting, std::max<std::uint64_t>(open_files / 2, kFewestDeviceSocketWaiting));
    EXPECT_LE(waiting, kMostDeviceSocketWaiting);
    if (open_files >= host_needs + kFewestDeviceSocketWaiting) {
      EXPECT_LE(host_needs + waiting, open_files);
    }
    EXPECT_GE(caps.waiting_per_source, 1u);
    EXPECT_LE(caps.waiting_per_source, std::min(caps.waiting_to_authenticate, defaults.waiting_per_source));
  }
}

// Under a limit that covers everything the host serves its full number of clients; below
// it, as many as the device socket's caps, the workers and the host's own descriptors
// leave room for, and never fewer than a handful.
TEST(OpenFileLimit, TheHostsClientsGetWhatTheDeviceSocketAndWorkersLeave) {
  struct Case {
    std::uint64_t open_files;
    std::size_t clients;
  };
  const Case cases[] = {
      {1'048'576, kMostClients},
      {1'312, kMostClients},
      {1'024, kMostClients},
      {940, kMostClients},
      {939, 255},
      {512, 113},
      {256, 28},
      {16, kFewestClients},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_files);
    EXPECT_EQ(host_client_cap(c.open_files), c.clients);
  }

  for (std::uint64_t open_files = 64; open_files <= 1'400; ++open_files) {
    SCOPED_TRACE(open_files);
    const AdmissionCaps caps = device_socket_caps(open_files);
    const std::uint64_t others =
        kWorkerDescriptors + kOwnDescriptors + caps.tls_handshakes + caps.waiting_to_authenticate;
    const std::size_t clients = host_client_cap(open_files);
    EXPECT_GE(clients, kFewestClients);
    EXPECT_LE(clients, kMostClients);
    if (open_files >= others + kFewestClients * kDescriptorsPerClient) {
      EXPECT_LE(others + clients * kDescriptorsPerClient, open_files);
    }
  }
}

// A real host that may never have more descriptors than it is started with, linked as a
// device that terminates TLS itself with a stored certificate, its gateway sending PROXY
// lines, or as one behind a gateway that terminates TLS and reaches the plain port.
class OpenFileLimitOfAHost : public ::testing::Test {
 protected:
  // A new host, in a folder of its own, with at most `open_files` descriptors; linked with
  // the device's own TLS or behind a gateway's.
  void start_host(rlim_t open_files, bool device_tls = true) {
    service.provision_device_tls(device_tls);
    home = dir / fmt::format("h{}", ++hosts_started);
    auto command = test::HostProcess::command(home, {}, {{"VANTREL_HOST_LINK_POLL_MS", "0"}});
    test::cap_open_files(command, open_files);
    host.emplace(test::HostProcess::start_command(std::move(command)));
    ASSERT_TRUE(host->wait_listening()) << fmt::format("{}", fmt::join(host->lines(), "\n"));
  }

  [[nodiscard]] std::optional<test::HostClient> connect() { return test::HostClient::connect(home / "host.sock"); }

  // Links the device through `app`; the port browsers reach.
  [[nodiscard]] std::optional<std::uint16_t> link(test::HostClient& app) { return service.link(app, home); }

  [[nodiscard]] bool browser_signs_in(std::uint16_t port, std::chrono::milliseconds round_trip = {}) {
    return service.browser_signs_in(port, round_trip);
  }

  // How many of 30 browsers, one after another, sign in.
  [[nodiscard]] int browsers_signed_in(std::uint16_t port, std::chrono::milliseconds round_trip) {
    int signed_in = 0;
    for (int i = 0; i < 30; ++i) {
      if (browser_signs_in(port, round_trip)) ++signed_in;
    }
    return signed_in;
  }

  test::TempDir dir;
  test::DeviceLinkService service{dir.path()};
  fs::path home;
  std::optional<test::HostProcess> host;

 private:
  int hosts_started = 0;
};

// With 1,024 descriptors at most, the host keeps the device socket's waiting connections
// within what its clients and workers leave, and says so once: while 255 clients are
// connected and 3,000 silent connections pour into the TLS port, the application's next
// connection is served and a browser signs in.
TEST_F(OpenFileLimitOfAHost, AFloodOfSilentTlsConnectionsLeavesRoomForTheAppAndABrowser) {
  const std::string caps_line =
      "] With at most 1024 open files, the device's socket lets 64 connections wait for their TLS handshake and 32 "
      "wait to sign in (4 from any one source).";
  ASSERT_NO_FATAL_FAILURE(start_host(1'024));
  auto app = connect();
  ASSERT_TRUE(app && app->status());
  const auto port = link(*app);
  ASSERT_TRUE(port) << fmt::format("{}", fmt::join(host->lines(), "\n"));

  std::vector<test::HostClient> idle;
  for (std::size_t i = 0; i + 2 < kMostClients; ++i) {
    auto client = connect();
    ASSERT_TRUE(client && client->status()) << "client " << i;
    idle.push_back(std::move(*client));
  }
  std::vector<supervisor::unique_fd> flood;
  for (int i = 0; i < 3'000; ++i) {
    flood.push_back(test::connect_loopback(*port));
    ASSERT_TRUE(flood.back()) << "connection " << i;
  }

  auto status = connect();
  EXPECT_TRUE(status && status->status()) << "the application's next connection";
  EXPECT_TRUE(browser_signs_in(*port));
  EXPECT_TRUE(app->status());

  flood.clear();
  idle.clear();
  EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
  host->read_rest();
  EXPECT_EQ(std::count_if(host->lines().begin(), host->lines().end(),
                          [&](const std::string& line) { return line.ends_with(caps_line); }),
            1)
      << fmt::format("{}", fmt::join(host->lines(), "\n"));
}

// With 4,096 descriptors at most, the host gives the device socket more places than the
// defaults: 400 peers that upgrade and stay silent, from a process of their own and opened
// again whenever the host closes one, all wait in a place of their own until their time to
// sign in is up, none is closed to make room for another, and a browser signs in beside
// them.
TEST_F(OpenFileLimitOfAHost, PlacesGrowWithTheDescriptorsAHostHas) {
  ASSERT_NO_FATAL_FAILURE(start_host(4'096, false));
  auto app = connect();
  ASSERT_TRUE(app && app->status());
  const auto port = link(*app);
  ASSERT_TRUE(port) << fmt::format("{}", fmt::join(host->lines(), "\n"));
  {
    test::FloodProcess flood(*port, 400, test::Pretence::silent_after_upgrade, false);
    ASSERT_TRUE(flood.at_work());
    EXPECT_TRUE(browser_signs_in(*port));
    EXPECT_EQ(flood.displaced(), 0u);
  }
  EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
}

// Under a hard limit of 256 open files, browsers whose first bytes come 200 ms after their
// connection (a gateway or the tunnel connects first) sign in, on the plain port behind a
// gateway while peers that send an auth without a token are closed and come back at once,
// and on the device's own TLS port while connections that never send a byte come back as
// soon as they are closed, each flood from a process of its own.
TEST_F(OpenFileLimitOfAHost, BrowsersWhoseBytesFollowTheirConnectionSignInWhilePeersAreRefusedAndComeBack) {
  for (const bool device_tls : {false, true}) {
    SCOPED_TRACE(device_tls ? "device TLS" : "gateway TLS");
    ASSERT_NO_FATAL_FAILURE(start_host(256, device_tls));
    auto app = connect();
    ASSERT_TRUE(app && app->status());
    const auto port = link(*app);
    ASSERT_TRUE(port) << fmt::format("{}", fmt::join(host->lines(), "\n"));
    {
      auto flood = device_tls
                       ? std::make_unique<test::FloodProcess>(*port, 64)
                       : std::make_unique<test::FloodProcess>(*port, 16, test::Pretence::auth_without_token, false);
      ASSERT_TRUE(flood->at_work());
      int signed_in = 0;
      for (int i = 0; i < 5; ++i) {
        if (service.browser_signs_in(*port, {}, 200ms)) ++signed_in;
      }
      EXPECT_EQ(signed_in, 5);
    }
    EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
  }
}

// Under a hard limit of 256 or 1,024 open files (4 or 32 places to sign in), silent
// connections that are opened again the moment the host closes one keep no browser out,
// on the device's own TLS port or on the plain one behind a gateway, even one whose token
// comes a round trip over the internet after its upgrade.
TEST_F(OpenFileLimitOfAHost, BrowsersSignInWhileSilentConnectionsRefillEveryPlace) {
  static constexpr std::chrono::milliseconds kRoundTrip{50};
  struct Case {
    rlim_t open_files;
    bool device_tls;
  };
  for (const Case& c : {Case{256, true}, Case{256, false}, Case{1'024, true}, Case{1'024, false}}) {
    SCOPED_TRACE(fmt::format("{} open files, {}", c.open_files, c.device_tls ? "device TLS" : "gateway TLS"));
    ASSERT_NO_FATAL_FAILURE(start_host(c.open_files, c.device_tls));
    auto app = connect();
    ASSERT_TRUE(app && app->status());
    const auto port = link(*app);
    ASSERT_TRUE(port) << fmt::format("{}", fmt::join(host->lines(), "\n"));
    {
      test::SilentFlood flood(*port, 200);
      ASSERT_TRUE(test::eventually([&] { return flood.reopened() >= 200; }));
      EXPECT_GE(browsers_signed_in(*port, kRoundTrip), 29);
    }
    EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
  }
}

// Under a hard limit of 256 open files (4 places to sign in, 8 for the TLS handshake),
// peers that only pretend to sign in, opened again the moment the host closes one, keep no
// browser out, on the device's own TLS port or on the plain one behind a gateway, even one
// whose token comes a round trip over the internet after its upgrade: one that sends
// anything but its token is closed at once, and one that stalls at a stage gives its place
// up to one that moves while the connections behind it wait their turn. Each pretence is a
// test of its own: each takes the better part of a minute.
struct PretenderCase {
  test::Pretence pretence;
  bool device_tls;
};

class SignInsAtTheOpenFileLimitOfAHost : public OpenFileLimitOfAHost,
                                         public ::testing::WithParamInterface<PretenderCase> {};

TEST_P(SignInsAtTheOpenFileLimitOfAHost, BrowsersSignInWhilePeersThatOnlyPretendRefillEveryPlace) {
  static constexpr std::chrono::milliseconds kRoundTrip{50};
  const PretenderCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_host(256, c.device_tls));
  auto app = connect();
  ASSERT_TRUE(app && app->status());
  const auto port = link(*app);
  ASSERT_TRUE(port) << fmt::format("{}", fmt::join(host->lines(), "\n"));
  {
    test::PretenderFlood flood(*port, 16, c.pretence, c.device_tls);
    ASSERT_TRUE(test::eventually([&] { return flood.reopened() >= 16; }));
    EXPECT_GE(browsers_signed_in(*port, kRoundTrip), 29);
  }
  EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
}

INSTANTIATE_TEST_SUITE_P(Pretences, SignInsAtTheOpenFileLimitOfAHost,
                         ::testing::Values(PretenderCase{test::Pretence::text_not_json, false},
                                           PretenderCase{test::Pretence::auth_without_token, true},
                                           PretenderCase{test::Pretence::silent_after_upgrade, false},
                                           PretenderCase{test::Pretence::silent_after_upgrade, true},
                                           PretenderCase{test::Pretence::trickled_request, false},
                                           PretenderCase{test::Pretence::tls_hello_then_silence, true},
                                           PretenderCase{test::Pretence::trickled_proxy_line, true}),
                         [](const ::testing::TestParamInfo<PretenderCase>& info) {
                           return fmt::format("{}_{}", test::pretence_identifier(info.param.pretence),
                                              info.param.device_tls ? "device_tls" : "gateway_tls");
                         });

// Under a hard limit of 256 open files the host's clients get only what the device socket,
// the workers and the host itself leave: with 200 idle clients at it, a browser still signs
// in, a new client is told that the host is busy instead of being cut off, and once a
// client leaves the next one is served.
TEST_F(OpenFileLimitOfAHost, IdleClientsLeaveRoomForABrowserAndANewClient) {
  ASSERT_NO_FATAL_FAILURE(start_host(256));
  auto app = connect();
  ASSERT_TRUE(app && app->status());
  const auto port = link(*app);
  ASSERT_TRUE(port) << fmt::format("{}", fmt::join(host->lines(), "\n"));

  std::vector<test::HostClient> idle;
  for (int i = 0; i < 200; ++i) {
    auto client = connect();
    ASSERT_TRUE(client) << "client " << i;
    idle.push_back(std::move(*client));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(browser_signs_in(*port)) << "sign-in " << i;

  auto late = connect();
  ASSERT_TRUE(late);
  const auto answer = late->next_event();
  ASSERT_TRUE(answer) << "the new client was cut off without an answer";
  EXPECT_EQ(*answer, (Value{{"event", "error"},
                            {"code", "busy"},
                            {"message", "Too many clients are connected to the Vantrel host."}}));
  EXPECT_TRUE(late->closed_within());

  // The first idle client came in before the host was full; once it has gone, a new
  // client is served.
  idle.erase(idle.begin());
  EXPECT_TRUE(test::eventually([&] {
    auto next = connect();
    return next && next->status();
  }));
  EXPECT_TRUE(app->status());
  EXPECT_EQ(std::count_if(host->lines().begin(), host->lines().end(),
                          [](const std::string& line) {
                            return line.ends_with(
                                "] With at most 256 open files, the host serves at most 28 "
                                "clients at once.");
                          }),
            1)
      << fmt::format("{}", fmt::join(host->lines(), "\n"));
}

}  // namespace
}  // namespace vantrel::game::host
