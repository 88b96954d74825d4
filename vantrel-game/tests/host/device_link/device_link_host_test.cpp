// Linking the device through a real `vantrel-game host`: requests and events over its
// socket, the product's web service as a local fixture, the fake tunnel program as the
// device's tunnel.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/tunnel.hpp"
#include "game/host/reports/job_thread.hpp"
#include "supervisor/job/tree.hpp"
#include "support/child_lines.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

bool link_host_port_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

// The NUL-separated entries of a /proc file of a process.
std::vector<std::string> proc_entries(pid_t pid, const char *file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A host with the web service's link_up endpoints: POST hands out `task`, the polls
// answer "not yet" `not_yet` times (for ever when negative), then the tunnel settings.
class HostDeviceLink : public ::testing::Test {
 protected:
  void SetUp() override {
    service.route("/api/device/D/link_up/", [this](const test::FixtureRequest &request) {
      if (request.method == "POST")
        return test::FixtureReply::text(200, Value{{"task", task}}.dump(), "application/json");
      const int seen = polls.fetch_add(1);
      if (not_yet < 0 || seen < not_yet)
        return test::FixtureReply::text(200, R"({"status":"pending"})", "application/json");
      return test::FixtureReply::text(200, provisioned.dump(), "application/json");
    });
    test::write_file(steps,
                     "out Interface up\n"
                     "err 2024/01/01 00:00:00 DEBUG: peer(abc) - Sending keepalive packet\n"
                     "pid-file " +
                         (dir / "tunnel.pid").string() + "\n");
  }

  void start_host(std::map<std::string, std::optional<std::string>> env) {
    env.emplace("FAKE_TUNNEL_STEPS", steps.string());
    host.emplace(test::HostProcess::start(dir / "h", {}, std::move(env)));
    ASSERT_TRUE(host->wait_listening());
  }

  [[nodiscard]] test::HostClient connect() {
    auto client = test::HostClient::connect(dir / "h" / "host.sock");
    EXPECT_TRUE(client);
    return std::move(*client);
  }

  [[nodiscard]] Value credentials(bool with_user_token) const {
    Value request{
        {"cmd", "credentials"}, {"deviceId", "D"}, {"apiUrl", service.url("")}, {"deviceToken", "device-token"}};
    if (with_user_token) request["userToken"] = "user-token";
    return request;
  }

  [[nodiscard]] Value link_request() const {
    return Value{{"cmd", "device-link"},
                 {"jwksUrl", service.url("/jwks")},
                 {"storageDir", (dir / "store").string()},
                 {"wireproxyPath", test::test_program("fake_tunnel")},
                 {"confPath", conf.string()}};
  }

  test::TempDir dir;
  fs::path steps = dir / "steps";
  fs::path conf = dir / "link" / "tunnel.conf";
  test::HttpFixture service;
  std::string task = "t1";
  int not_yet = 2;
  std::atomic<int> polls{0};
  Value provisioned{
      {"native_config", Value{{"client_privkey", "priv"}, {"gateway_pubkey", "peer"}, {"link_address", "gw:51820"}}},
      {"fqdn", "d1.example"},
      {"ws_url", "wss://d1.example/ws"},
      {"ws_tls", "gateway"}};
  std::optional<test::HostProcess> host;
};

TEST_F(HostDeviceLink, ClientsFollowTheLinkFromTheLocalSocketToTheUnlink) {
  fs::create_directories(conf.parent_path());
  ASSERT_NO_FATAL_FAILURE(start_host({{"VANTREL_HOST_LINK_POLL_MS", "50"}}));
  auto first = connect();
  auto second = connect();
  // A client hears what is broadcast from when the host has taken it in, which a
  // connection alone does not show: an answer does.
  ASSERT_TRUE(second.status());
  ASSERT_TRUE(first.send(credentials(true)));
  ASSERT_TRUE(first.send(link_request()));

  // The local socket comes first, announced to every client.
  const auto socket_event = second.event_of("device-socket");
  ASSERT_TRUE(socket_event);
  const std::uint16_t port = (*socket_event)["port"].get<std::uint16_t>();
  EXPECT_EQ(first.event_of("device-socket"), socket_event);
  EXPECT_TRUE(link_host_port_accepts(port));

  const auto linked = first.event_of("device-link");
  ASSERT_TRUE(linked);
  // The public restart keeps the port the clients were told.
  EXPECT_EQ(*linked, (Value{{"event", "device-link"},
                            {"port", port},
                            {"fqdn", "d1.example"},
                            {"gatewayTls", true},
                            {"wsUrl", "wss://d1.example/ws"}}));
  EXPECT_EQ(second.event_of("device-link"), linked);
  ASSERT_TRUE(host->line_with("] The device is linked (port " + std::to_string(port) + ", gateway TLS)."));

  const auto calls = service.requests_to("/api/device/D/link_up/");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(Value::parse(calls[0].body), Value({{"ws_tls", "gateway"}}));
  for (const auto &call : calls) {
    EXPECT_EQ(call.header("authorization"), "Bearer user-token");
    if (&call != &calls[0]) {
      EXPECT_EQ(call.method, "GET");
      EXPECT_EQ(call.target, "/api/device/D/link_up/?result=t1");
    }
  }

  struct stat status {};
  ASSERT_EQ(::stat(conf.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string text = test::read_file(conf);
  EXPECT_EQ(text, core::tunnel::write_wireproxy_config(core::tunnel::TunnelSpec{
                      "priv", "peer", "gw:51820", std::nullopt, std::nullopt, {{4000, port, false}}}));
  EXPECT_EQ(occurrences(text, "[TCPServerTunnel]"), 1u);
  EXPECT_EQ(occurrences(text, "ListenPort = 4000\n"), 1u) << text;
  EXPECT_EQ(occurrences(text, "Target = 127.0.0.1:" + std::to_string(port) + "\n"), 1u) << text;

  // The tunnel program runs as the host's own tree, started on its configuration.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "tunnel.pid"); }));
  pid_t tunnel = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream(dir / "tunnel.pid") >> tunnel;
    return tunnel > 0;
  }));
  EXPECT_EQ(proc_entries(tunnel, "cmdline"),
            (std::vector<std::string>{test::test_program("fake_tunnel"), "-c", conf.string()}));
  std::string owner;
  for (const auto &entry : proc_entries(tunnel, "environ")) {
    if (entry.starts_with("VANTREL_GAME_OWNER=")) owner = entry.substr(entry.find('=') + 1);
  }
  ASSERT_TRUE(owner.starts_with("VantrelGame-")) << owner;

  // Killed, the tunnel is reported with its last lines (the routine ones left out) and
  // started again at once, having run before.
  fs::remove(dir / "tunnel.pid");
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  ASSERT_TRUE(host->line_with("] The device's tunnel exited (ended by a signal). Its last lines:", 20s));
  const auto exited = host->lines().size();
  ASSERT_TRUE(host->line_with("] Started the device's tunnel again."));
  const std::vector<std::string> between(host->lines().begin() + static_cast<std::ptrdiff_t>(exited),
                                         host->lines().end() - 1);
  ASSERT_EQ(between.size(), 1u);
  EXPECT_TRUE(between.front().ends_with("]    Interface up")) << between.front();
  const pid_t killed = tunnel;
  ASSERT_TRUE(test::eventually([&] {
    tunnel = 0;
    std::ifstream(dir / "tunnel.pid") >> tunnel;
    return tunnel > 0;
  }));
  EXPECT_NE(tunnel, killed);

  // Linked already: the one who asks is told so, and nothing new starts.
  ASSERT_TRUE(second.send(link_request()));
  EXPECT_EQ(second.event_of("device-link"), linked);
  EXPECT_EQ(service.requests_to("/api/device/D/link_up/").size(), 4u);

  ASSERT_TRUE(second.send(R"({"cmd":"device-unlink"})"));
  EXPECT_EQ(first.event_of("device-unlinked"), Value({{"event", "device-unlinked"}}));
  EXPECT_EQ(second.event_of("device-unlinked"), Value({{"event", "device-unlinked"}}));
  EXPECT_TRUE(host->line_with("] The device is unlinked.")) << ::testing::PrintToString(host->lines());
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(tunnel); }, 10s));
  EXPECT_TRUE(test::eventually([&] {
    auto owned = supervisor::find_owned_processes(owner);
    return owned && owned->empty();
  }));
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_FALSE(link_host_port_accepts(port));
}

// A tunnel that runs with an environment of its own carries no ownership marker, so no
// scan of the host's processes finds it: the host ends it through what it holds of it,
// and neither the unlink nor any way out of the host waits on it for ever.
TEST_F(HostDeviceLink, ATunnelNoScanCanSeeIsEndedByTheUnlinkAndByEveryWayOut) {
  enum class Way { unlink, shutdown, terminate };
  struct Case {
    const char *what;
    Way way;
  };
  const fs::path tunnel_pid = dir / "tunnel.pid";
  for (const Case &c :
       {Case{"device-unlink", Way::unlink}, Case{"shutdown", Way::shutdown}, Case{"SIGTERM", Way::terminate}}) {
    SCOPED_TRACE(c.what);
    test::write_file(steps, "bare-env\nout Interface up\npid-file " + tunnel_pid.string() + "\n");
    fs::remove(tunnel_pid);
    fs::create_directories(conf.parent_path());
    polls = 0;
    ASSERT_NO_FATAL_FAILURE(start_host({{"VANTREL_HOST_LINK_POLL_MS", "50"}}));
    auto client = connect();
    ASSERT_TRUE(client.send(credentials(true)));
    ASSERT_TRUE(client.send(link_request()));
    ASSERT_TRUE(client.event_of("device-link"));
    pid_t tunnel = 0;
    ASSERT_TRUE(test::eventually([&] {
      std::ifstream(tunnel_pid) >> tunnel;
      return tunnel > 0;
    }));
    // Should the host miss it, the test ends it.
    struct TunnelGuard {
      pid_t pid;
      ~TunnelGuard() {
        if (test::process_alive(pid)) ::kill(pid, SIGKILL);
      }
    } guard{tunnel};
    for (const auto &entry : proc_entries(tunnel, "environ")) {
      ASSERT_FALSE(entry.starts_with("VANTREL_GAME_OWNER=")) << entry;
    }

    switch (c.way) {
      case Way::unlink:
        ASSERT_TRUE(client.send(R"({"cmd":"device-unlink"})"));
        EXPECT_EQ(client.event_of("device-unlinked"), Value({{"event", "device-unlinked"}}));
        EXPECT_FALSE(fs::exists(conf));
        break;
      case Way::shutdown:
        ASSERT_TRUE(client.send(R"({"cmd":"shutdown"})"));
        EXPECT_TRUE(host->wait_exit()) << "the host still runs";
        break;
      case Way::terminate:
        ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
        EXPECT_TRUE(host->wait_exit()) << "the host still runs";
        break;
    }
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(tunnel); })) << "the tunnel still runs";
    if (c.way == Way::unlink) {
      ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
      EXPECT_TRUE(host->wait_exit()) << "the host still runs";
    }
    host.reset();
  }
}

TEST_F(HostDeviceLink, RefusalsGoToTheAskerAndAFailedAttemptIsRetriedWithoutAnyClient) {
  not_yet = -1;
  ASSERT_NO_FATAL_FAILURE(start_host({{"VANTREL_HOST_LINK_POLL_MS", "0"}, {"VANTREL_HOST_LINK_RETRY_MS", "400"}}));
  {
    auto client = connect();
    struct Refusal {
      const char *what;
      bool user_token;
      const char *drop;
      const char *message;
    };
    for (const Refusal &refusal : {
             Refusal{"no confPath", true, "confPath", "The device-link request has missing fields."},
             Refusal{"no jwksUrl", true, "jwksUrl", "The device-link request has missing fields."},
             Refusal{"no user token", false, nullptr, "Sign in before the device is linked."},
         }) {
      SCOPED_TRACE(refusal.what);
      ASSERT_TRUE(client.send(credentials(refusal.user_token)));
      Value request = link_request();
      if (refusal.drop) request.erase(refusal.drop);
      ASSERT_TRUE(client.send(request));
      EXPECT_EQ(client.event_of("device-link-failed"),
                (Value{{"event", "device-link-failed"}, {"message", refusal.message}}));
    }
    EXPECT_TRUE(service.requests_to("/api/device/D/link_up/").empty());

    ASSERT_TRUE(client.send(credentials(true)));
    ASSERT_TRUE(client.send(link_request()));
    EXPECT_EQ(client.event_of("device-link-failed"),
              (Value{{"event", "device-link-failed"},
                     {"message", "The device's link was not provisioned in time."},
                     {"retryInMs", 400}}));
    ASSERT_TRUE(host->line_with(
        "] The device could not be linked: The device's link was not provisioned in time. Trying again in 0 s."));
    EXPECT_GE(polls.load(), 20);
  }

  // With no client left, the retry runs on its own and fails again, to be retried again.
  ASSERT_TRUE(host->line_with("] Linking the device again."));
  ASSERT_TRUE(host->line_with("] The device could not be linked: "));
  ASSERT_TRUE(host->line_with("] Linking the device again."));
  const auto calls = service.requests_to("/api/device/D/link_up/");
  std::size_t posts = 0;
  for (const auto &call : calls) {
    posts += call.method == "POST" ? 1 : 0;
    // Retries use the stored user token.
    EXPECT_EQ(call.header("authorization"), "Bearer user-token");
  }
  EXPECT_GE(posts, 2u);

  // A client that comes back hears of the next failure.
  auto later = connect();
  const auto failed = later.event_of("device-link-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["retryInMs"], 400);
  EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
}

TEST_F(HostDeviceLink, ALinkJobThatCannotStartFailsAloneAndTheHostRunsOn) {
  auto limit = test::TaskLimit::make();
  if (!limit) GTEST_SKIP() << "needs a task limit: " << limit.error();
  ASSERT_NO_FATAL_FAILURE(start_host({{"VANTREL_HOST_LINK_POLL_MS", "50"}}));
  auto client = connect();
  ASSERT_TRUE(client.send(credentials(true)));
  // Answered once the host's start is over.
  ASSERT_TRUE(client.status());
  // The host's threads and every task it starts from now on count against the limit,
  // which is below what it has: each new thread is refused.
  ASSERT_NO_FATAL_FAILURE(limit->add(host->pid()));
  ASSERT_NO_FATAL_FAILURE(limit->limit_to(0));

  ASSERT_TRUE(client.send(link_request()));
  const auto failed = client.event_of("device-link-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["message"], host_reports::kWorkNotStarted);
  EXPECT_TRUE(failed->contains("retryInMs"));
  ASSERT_TRUE(host->line_with("] The host could not start the device link: Resource temporarily unavailable"));
  // The host answers what needs no thread.
  ASSERT_TRUE(client.status());

  // No attempt is left hanging: once threads can be made again, a new request links.
  ASSERT_NO_FATAL_FAILURE(limit->limit_to(std::nullopt));
  fs::create_directories(conf.parent_path());
  ASSERT_TRUE(client.send(link_request()));
  const auto linked = client.event_of("device-link");
  ASSERT_TRUE(linked) << ::testing::PrintToString(host->lines());
  EXPECT_EQ((*linked)["fqdn"], "d1.example");
  EXPECT_EQ(test::exit_code_of(host->stop(SIGTERM)), 0);
}

}  // namespace
}  // namespace vantrel::game::host
