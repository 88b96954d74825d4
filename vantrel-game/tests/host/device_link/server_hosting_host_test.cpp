// Who hosts a server whose tunnel keeps failing its handshake, asked by a host loop on a
// thread of this process with the real `vantrel-game supervise` worker, the fixture game
// server, the fake tunnel program and the web service as a local fixture.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/tunnel.hpp"
#include "game/host/device_link/hosting_check_timing.hpp"
#include "game/host/loop.hpp"
#include "game/host/main.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/http_fixture.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// This process's standard error (and that of the children it starts) goes to a file for
// the object's life, so that the host's log lines can be awaited while it runs.
class HostingStderrFile {
 public:
  explicit HostingStderrFile(fs::path path) : path_(std::move(path)) {
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  HostingStderrFile(const HostingStderrFile &) = delete;
  HostingStderrFile &operator=(const HostingStderrFile &) = delete;
  ~HostingStderrFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  [[nodiscard]] std::string text() const { return fs::exists(path_) ? test::read_file(path_) : std::string(); }
  [[nodiscard]] bool wait_for(const std::string &part) const {
    return test::eventually([&] { return text().find(part) != std::string::npos; });
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

const core::tunnel::TunnelSpec old_keys{"old-private", "old-peer", "gw:51820", std::nullopt, std::nullopt, {}};

// The web service's record of s1: each question gets the next answer, the last one
// repeats; the times the questions came are kept.
struct ServerRecordScript {
  std::mutex lock;  // guards all below
  std::vector<test::FixtureReply> answers;
  std::size_t asked = 0;
  std::vector<std::chrono::steady_clock::time_point> asked_at;

  test::FixtureReply answer() {
    std::lock_guard guard(lock);
    asked_at.push_back(std::chrono::steady_clock::now());
    return answers[std::min(asked++, answers.size() - 1)];
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard guard(lock);
    return asked_at;
  }
};

test::FixtureReply server_record(const std::string &device, const char *target, const Value &native) {
  return test::FixtureReply::text(200,
                                  Value{{"config",
                                         {{"current_device", device},
                                          {"target_state", target},
                                          {"links", Value::array({Value{{"native_config", native}}})}}}}
                                      .dump(),
                                  "application/json");
}

TEST(HostingQuestion, AFailingHandshakeIsAskedAboutThenRekeyedAndFinallyHandedToTheOtherDevice) {
  test::TempDir dir;
  const fs::path steps = dir / "tunnel-steps";
  test::write_file(steps, "repeat 10 out Handshake did not complete after 5 seconds, retrying (try 2)\n");
  ::setenv("FAKE_TUNNEL_STEPS", steps.c_str(), 1);
  ::setenv("VANTREL_HOST_DIR", (dir / "h").c_str(), 1);
  ::unsetenv("VANTREL_SEAL_KEY_FILE");
  constexpr auto after_failure = 1500ms;
  constexpr auto after_no_answer = 300ms;
  set_hosting_check_timing(HostingCheckTiming{after_failure, after_no_answer});

  // The host first: its start closes every descriptor it did not make.
  auto startup = start_host(HostOptions{});
  ASSERT_TRUE(startup && *startup);
  std::promise<HostSender> ready;
  HostLoopOptions options;
  options.watch_signals = false;
  options.worker_program = VANTREL_GAME_EXE;
  options.on_ready = [&ready](HostSender sender) { ready.set_value(std::move(sender)); };
  std::thread loop([startup = std::move(**startup), options = std::move(options)]() mutable {
    EXPECT_TRUE(run_host(std::move(startup), std::move(options)));
  });
  std::optional<HostSender> post = ready.get_future().get();
  HostingStderrFile log(dir / "host.log");

  ServerRecordScript script;
  const Value new_keys{{"client_privkey", "new-private"}, {"gateway_pubkey", "new-peer"}, {"link_address", "gw:51820"}};
  script.answers = {test::FixtureReply::text(500, "down for maintenance"), server_record("D", "running", new_keys),
                    server_record("other", "running", new_keys)};
  test::HttpFixture service;
  service.route("/api/server/s1/", [&script](const test::FixtureRequest &) { return script.answer(); });
  service.route("/api/server/s1/state/",
                [](const test::FixtureRequest &) { return test::FixtureReply::text(201, ""); });

  {
    auto client = test::HostClient::connect(dir / "h" / "host.sock");
    ASSERT_TRUE(client);
    // Only an observer watches, so the host acts on the answers itself.
    ASSERT_TRUE(client->send(R"({"cmd":"hello","protocol":1,"observer":true})"));
    ASSERT_TRUE(client->event_of("ready"));
    ASSERT_TRUE(client->send(Value{{"cmd", "credentials"},
                                   {"deviceId", "D"},
                                   {"apiUrl", service.url("")},
                                   {"deviceToken", "device-token"},
                                   {"userToken", "user-token"}}));

    testing::install_fixture_runtime(dir / "runtime", "fixture");
    fs::create_directories(dir / "server");
    testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.args = {"--ready-line", "Server ready"};
    ASSERT_TRUE(client->send(testing::fixture_start_request("s1", game, dir / "server", dir / "runtime")));
    ASSERT_TRUE(client->event_of("server-started", 60s));

    core::tunnel::TunnelSpec spec = old_keys;
    spec.forwarded_ports = {{25565, game.port, false}};
    const std::string written = core::tunnel::write_wireproxy_config(spec);
    const fs::path conf = dir / "s1.conf";
    test::write_file(conf, written);
    const Value start_tunnel{{"cmd", "start-tunnel"},
                             {"serverId", "s1"},
                             {"binPath", test::test_program("fake_tunnel")},
                             {"confPath", conf.string()}};
    ASSERT_TRUE(client->send(start_tunnel));
    ASSERT_TRUE(client->event_of("tunnel-started"));
    ASSERT_TRUE(client->event_of("tunnel-handshake-failed"));
    const auto failed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(script.times().empty()) << "asked before the wait";
    EXPECT_TRUE(log.wait_for("] s1's tunnel keeps failing its handshake; asking the API about it shortly."));

    // The first question finds the service down; it is asked again after the shorter wait.
    ASSERT_TRUE(log.wait_for("] Could not ask the API who hosts s1: "));
    const auto restarting = client->event_of("tunnel-restarting");
    EXPECT_EQ(restarting, (Value{{"event", "tunnel-restarting"}, {"serverId", "s1"}, {"why", "handshake"}}));
    const auto asked = script.times();
    ASSERT_GE(asked.size(), 2u);
    // Measured from when the client heard of the failure, which comes after the host set
    // its time; the half second allows for the event's way to the client.
    EXPECT_GE(asked[0] - failed_at, after_failure - 500ms);
    EXPECT_GE(asked[1] - asked[0], after_no_answer);

    // Still this device's, with new keys: only the key lines change, and the worker starts
    // the tunnel again on the same files.
    core::tunnel::TunnelSpec rekeyed = spec;
    rekeyed.private_key = "new-private";
    rekeyed.peer_public_key = "new-peer";
    EXPECT_EQ(test::read_file(conf), core::tunnel::write_wireproxy_config(rekeyed));
    EXPECT_NE(log.text().find("] s1's link has new keys; rewrote its tunnel config."), std::string::npos);
    EXPECT_NE(log.text().find("] This device still hosts s1; restarting its tunnel."), std::string::npos);
    ASSERT_TRUE(client->event_of("tunnel-started"));

    // The restarted tunnel fails the same way; now another device hosts s1, so this one
    // stands down: the server stops and nothing is reported for it.
    ASSERT_TRUE(client->event_of("tunnel-handshake-failed"));
    EXPECT_EQ(client->event_of("hosted-elsewhere"), (Value{{"event", "hosted-elsewhere"}, {"serverId", "s1"}}));
    ASSERT_TRUE(client->event_of("server-stopped", 60s));
    EXPECT_TRUE(log.wait_for("] s1 is hosted on another device now; stopping it here without touching its link."));
    EXPECT_EQ(script.times().size(), 3u);
    for (const auto &question : service.requests_to("/api/server/s1/")) {
      EXPECT_EQ(question.method, "GET");
      EXPECT_EQ(question.header("authorization"), "Bearer device-token");
    }
  }

  (void)post->send(ParentGone{});
  post.reset();
  loop.join();
  std::vector<std::string> reports;
  for (const auto &report : service.requests_to("/api/server/s1/state/")) reports.push_back(report.body);
  EXPECT_EQ(reports, (std::vector<std::string>{R"({"status":"running"})"}));
  set_hosting_check_timing(HostingCheckTiming{});
  ::unsetenv("FAKE_TUNNEL_STEPS");
}

}  // namespace
}  // namespace vantrel::game::host
