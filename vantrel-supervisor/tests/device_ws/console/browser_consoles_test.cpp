// Real browser-side clients against the device WebSocket server: Node's own WebSocket
// client and a headless Chromium page, each signing in with a token the service's key
// signed, following a console and seeing the lines appended to it; and Chromium pages on
// slow links following busy consoles, judged by how old the lines they show are.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/percent_encode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/service.hpp"
#include "support/device_ws/stamped_console.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/paced_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FixtureReply;

// The web service (keys and the user's lists) and the device's server in front of a
// test console with server "a" open.
class BrowserConsoles : public ::testing::Test {
 protected:
  void SetUp() override {
    service.route("/jwks", [this](const test::FixtureRequest&) {
      return FixtureReply::text(200, json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
    });
    service.route("/api/server/", [](const test::FixtureRequest&) {
      return FixtureReply::text(200, R"([{"id":"a","current_user_role":"admin"}])", "application/json");
    });
    service.route("/api/device/", [](const test::FixtureRequest&) {
      return FixtureReply::text(200, R"([{"id":"dev-1"}])", "application/json");
    });
    backend->open("a");
    backend->append("a", "[12:00:00 INFO]: Done (1.2s)!");

    DeviceSocketConfig config;
    config.gateway_tls = true;
    config.api_url = service.url("/");
    config.jwks_url = service.url("/jwks");
    config.device_id = "dev-1";
    config.console_backend = backend;
    config.relay_chat = true;
    auto ports = start_device_ws(config);
    ASSERT_TRUE(ports.has_value()) << ports.error();
    port = ports->local_port;
  }

  void TearDown() override { stop_device_ws(); }

  test::HttpFixture service;
  test::JwtIssuer issuer{"k1"};
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  std::uint16_t port = 0;
};

// Node's client as a child process: messages the test writes go to the server, frames
// it gets come back one JSON line each.
class NodePeer {
 public:
  NodePeer(std::uint16_t port, const std::string& token, const std::string& server_id) {
    ChildCommand command;
    command.program = "node";
    command.args = {"--experimental-websocket",
                    "--no-warnings",
                    std::string(VANTREL_TEST_DATA) + "/device_ws/signed_in_peer.js",
                    "ws://127.0.0.1:" + std::to_string(port) + "/",
                    token,
                    server_id};
    command.stdin_mode = Stdio::pipe;
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::null;
    auto started = spawn_child(std::move(command));
    if (!started) throw std::runtime_error("node could not be started: " + os_error_text(started.error()));
    child_ = std::move(*started);
    reader_.emplace(child_.stdout_pipe.get());
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer() {
    child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child_.handle->wait();
  }

  void send(const json& message) { ASSERT_TRUE(write_all(child_.stdin_pipe.get(), message.dump() + "\n")); }
  // Ends its input: the client closes the connection and exits.
  void finish() { child_.stdin_pipe.reset(); }

  // The next event it printed; null when it printed nothing more in time.
  json next() {
    const auto line = reader_->next(test::long_wait);
    return line ? json::parse(*line) : json();
  }
  // The next frame it got; null for anything else.
  json next_frame() {
    json event = next();
    return event.is_object() && event["event"] == "message" ? event["frame"] : event;
  }
  int wait() {
    const auto status = child_.handle->wait();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  ChildProcess child_;
  std::optional<test::LineReader> reader_;
};

TEST_F(BrowserConsoles, NodeClientSignsInFollowsAndSendsCommands) {
  NodePeer peer(port, issuer.token("u1"), "a");
  EXPECT_EQ(peer.next_frame(), (json{{"type", "auth-ok"}}));
  EXPECT_EQ(peer.next_frame(),
            (json{{"lines", {"[12:00:00 INFO]: Done (1.2s)!"}}, {"serverId", "a"}, {"type", "log-history"}}));
  EXPECT_EQ(peer.next_frame(), (json{{"online", true}, {"serverId", "a"}, {"type", "server-status"}}));

  backend->append("a", "[12:00:01 INFO]: Steve joined the game");
  json live = peer.next_frame();
  ASSERT_TRUE(live.is_object()) << live;
  EXPECT_EQ(live["type"], "log");
  EXPECT_EQ(live["serverId"], "a");
  EXPECT_EQ(live["line"], "[12:00:01 INFO]: Steve joined the game");
  EXPECT_TRUE(live["timestamp"].is_string());

  peer.send({{"type", "rcon"}, {"serverId", "a"}, {"command", "  list  "}});
  EXPECT_EQ(peer.next_frame(),
            (json{{"response", "list"}, {"serverId", "a"}, {"success", true}, {"type", "rcon-response"}}));
  EXPECT_EQ(backend->commands(), (std::vector<std::pair<std::string, std::string>>{{"a", "list"}}));

  // A refusal reaches the browser as an error frame and keeps the connection.
  peer.send({{"type", "rcon"}, {"serverId", "a"}, {"command", "say one\nsay two"}});
  const json refused = peer.next_frame();
  EXPECT_EQ(refused["type"], "error");
  peer.send({{"type", "get-app-logs"}});
  EXPECT_EQ(peer.next_frame(),
            (json{{"mainLog", "This device has no logs to send."}, {"rendererLog", ""}, {"type", "app-logs"}}));

  // Several lines at once arrive in order.
  for (int i = 0; i < 50; ++i) backend->append("a", "burst " + std::to_string(i));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(peer.next_frame()["line"], "burst " + std::to_string(i));

  peer.finish();
  const json closed = peer.next();
  EXPECT_EQ(closed["event"], "close");
  EXPECT_EQ(closed["code"], 1000);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(BrowserConsoles, NodeClientWithABadTokenIsClosed) {
  test::JwtIssuer stranger{"k1"};
  NodePeer peer(port, stranger.token("u1"), "a");
  EXPECT_EQ(peer.next_frame(), (json{{"message", "Invalid token"}, {"type", "error"}}));
  const json closed = peer.next();
  EXPECT_EQ(closed["event"], "close");
  EXPECT_EQ(closed["code"], 4001);
  EXPECT_EQ(closed["reason"], "invalid token");
  EXPECT_EQ(peer.wait(), 0);
}

std::optional<std::string> chromium_program() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

// A headless browser in its own process group with a fresh profile; the whole group is
// ended with the object.
class HeadlessBrowser {
 public:
  HeadlessBrowser(const std::string& program, const std::string& address) {
    ChildCommand command;
    command.program = program;
    // Every address but loopback goes to a proxy that is not there, so that nothing the
    // browser does on its own leaves the machine.
    command.args = {"--headless=new",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--proxy-server=127.0.0.1:9",
                    "--remote-debugging-port=0",
                    "--user-data-dir=" + (profile_ / "profile").string(),
                    address};
    command.env_changes["HOME"] = profile_.path().string();
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::null;
    command.stderr_mode = Stdio::null;
    command.own_process_group = true;
    auto started = spawn_child(std::move(command));
    if (!started) throw std::runtime_error("chromium could not be started: " + os_error_text(started.error()));
    child_ = std::move(*started);
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
  ~HeadlessBrowser() {
    child_.handle->with_live_pid([](pid_t pid) { return ::kill(-pid, SIGKILL); });
    (void)child_.handle->wait();
  }

 private:
  test::TempDir profile_;
  ChildProcess child_;
};

TEST_F(BrowserConsoles, ChromiumPageSignsInFollowsAndShowsNewLines) {
  const auto program = chromium_program();
  if (!program) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";

  std::mutex lock;
  std::vector<std::string> seen;  // what the page showed, after each frame
  const std::string page = test::read_file(std::string(VANTREL_TEST_DATA) + "/device_ws/console_page.html");
  service.route("/console.html",
                [&](const test::FixtureRequest&) { return FixtureReply::text(200, page, "text/html; charset=utf-8"); });
  service.route("/seen", [&](const test::FixtureRequest& request) {
    std::lock_guard guard(lock);
    seen.push_back(request.body);
    return FixtureReply::text(204, "");
  });
  const auto page_showed = [&](std::string_view part) {
    return test::eventually([&] {
      std::lock_guard guard(lock);
      for (const auto& shown : seen) {
        if (shown.find(part) != std::string::npos) return true;
      }
      return false;
    });
  };

  const std::string address = service.url("/console.html") + "?port=" + std::to_string(port) +
                              "&server=a&token=" + core::url_component(issuer.token("browser"));
  HeadlessBrowser browser(*program, address);

  // The page reports what it shows after each frame, and those reports may reach us out of
  // order: look for one report that shows all of it at once.
  const std::vector<std::string> signed_in_view = {"signed in", R"({"type":"auth-ok"})",
                                                   R"("lines":["[12:00:00 INFO]: Done (1.2s)!"])",
                                                   R"({"online":true,"serverId":"a","type":"server-status"})"};
  const bool whole_view_shown = test::eventually([&] {
    std::lock_guard guard(lock);
    return std::ranges::any_of(seen, [&](const std::string& shown) {
      return std::ranges::all_of(signed_in_view,
                                 [&](const std::string& part) { return shown.find(part) != std::string::npos; });
    });
  });
  if (!whole_view_shown) {
    std::lock_guard guard(lock);
    FAIL() << "the page never showed the signed-in view; last report:\n" << (seen.empty() ? "" : seen.back());
  }
  backend->append("a", "[12:00:02 INFO]: <Alex> hello from the console");
  EXPECT_TRUE(page_showed("line: [12:00:02 INFO]: <Alex> hello from the console\n"));
  // The page asked for nothing but itself and the device socket.
  for (const auto& request : service.requests()) {
    EXPECT_TRUE(request.path == "/console.html" || request.path == "/seen" || request.path == "/favicon.ico" ||
                request.path.starts_with("/api/") || request.path == "/jwks")
        << request.path;
  }
}

// A headless Chromium page that follows consoles printing stamped lines, through a relay in
// front of the device's plain port that sets the pace of what the page is sent. The page
// posts what it was shown four times a second; each line counts as seen when its post came.
class ChromiumFollowing : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void TearDown() override { stop_device_ws(); }

  void start(const std::vector<std::string>& server_ids) {
    service.emplace(server_ids, "dev-1");
    for (const auto& id : server_ids) backend->open(id);
    const std::string page = test::read_file(std::string(VANTREL_TEST_DATA) + "/device_ws/console_follow_page.html");
    service->http.route("/console.html", [page](const test::FixtureRequest&) {
      return FixtureReply::text(200, page, "text/html; charset=utf-8");
    });
    service->http.route("/seen", [this](const test::FixtureRequest& request) {
      std::lock_guard guard(lock);
      // The posts are taken in the order the page made them, each line as seen when its own
      // post came.
      std::istringstream records(request.body);
      std::string first;
      std::getline(records, first);
      const json numbered = json::parse(first, nullptr, false);
      if (!numbered.is_object() || !numbered.contains("post")) return FixtureReply::text(400, "");
      posts[numbered["post"].get<std::uint64_t>()] = {Clock::now(), request.body.substr(first.size())};
      for (auto next = posts.find(posts_taken); next != posts.end(); next = posts.find(++posts_taken)) {
        std::istringstream lines(next->second.second);
        for (std::string record; std::getline(lines, record);) {
          const json seen = json::parse(record, nullptr, false);
          if (!seen.is_object()) continue;
          if (seen.value("state", "") == "subscribed") subscribed = next->second.first;
          if (seen.value("state", "") == "closed") closed = seen.dump();
          if (seen.contains("server")) consoles[seen["server"]].take(seen["server"], seen["line"], next->second.first);
        }
        posts.erase(next);
      }
      return FixtureReply::text(204, "");
    });
    auto ports = start_device_ws(service->config(backend));
    ASSERT_TRUE(ports.has_value()) << ports.error();
    port = ports->local_port;
  }

  // The page, following `server_ids`, reached through the relay at `relay_port`.
  [[nodiscard]] std::string address(std::uint16_t relay_port, const std::vector<std::string>& server_ids) const {
    std::string servers;
    for (const auto& id : server_ids) servers += (servers.empty() ? "" : ",") + id;
    return service->http.url("/console.html") + "?port=" + std::to_string(relay_port) + "&servers=" + servers +
           "&token=" + core::url_component(service->issuer.token("browser"));
  }

  // When the page said it subscribed; nothing when it did not in time.
  std::optional<Clock::time_point> wait_subscribed() {
    (void)test::eventually([&] {
      std::lock_guard guard(lock);
      return subscribed.has_value();
    });
    std::lock_guard guard(lock);
    return subscribed;
  }

  // What the page said it was shown; the service's handler fills it (and goes before it).
  std::mutex lock;  // guards the five members below
  std::optional<Clock::time_point> subscribed;
  std::string closed;
  std::map<std::string, test::StampedConsoleSeen> consoles;
  // Posts that came before one the page made earlier, by number, with when each came.
  std::map<std::uint64_t, std::pair<Clock::time_point, std::string>> posts;
  std::uint64_t posts_taken = 0;
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  test::StampedPrinters printers{backend};
  std::optional<test::DeviceWsService> service;
  std::uint16_t port = 0;
};

// A page whose link falls from 200 kB a second to 1 kB a second three seconds after it opens
// a console printing 2,000 lines a second stays open, and shows recent lines again soon after
// the fall: from 22 seconds after it, every line it shows is at most ten seconds old.
// (What had left the host for the page before the fall takes it 10 to 12 seconds to read
// at the new pace, a few seconds more than a reader of the test's own, and more than 15 on
// a loaded machine of two cores, where it can take twice that: the page is judged from ten
// seconds after it has read it, when that is later.)
TEST_F(ChromiumFollowing, APageWhoseLinkSlowsIsShownRecentLinesAndStaysOpen) {
  const auto program = chromium_program();
  if (!program) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  ASSERT_NO_FATAL_FAILURE(start({"s"}));
  printers.print("s", 2'000);
  test::PacedRelay link(port, 200'000, test::PacedRelay::Mode::reader);
  HeadlessBrowser browser(*program, address(link.port(), {"s"}));
  const auto opened = wait_subscribed();
  ASSERT_TRUE(opened) << "the page never subscribed";
  std::this_thread::sleep_until(*opened + 3s);
  constexpr std::uint64_t kFallen = 1'000;
  link.set_rate(kFallen);
  const Clock::time_point fell = Clock::now();
  // Lines are recent once the page has read at its new pace what the host had sent before it
  // saw the fall (as much as the old pace reads in the round trips the host measured, which a
  // loaded machine lengthens), with ten seconds more, and no sooner than 22 s after the fall;
  // lines still coming.
  std::this_thread::sleep_until(fell + 20s);
  const std::uint64_t on_its_way = link.most_waiting();
  const Clock::time_point settled = std::max(fell + 22s, fell + test::reading_time(on_its_way, kFallen) + 10s);
  std::this_thread::sleep_until(std::max(fell + 30s, settled + 8s));
  std::lock_guard guard(lock);
  EXPECT_EQ(closed, "");
  const test::StampedConsoleSeen& console = consoles["s"];
  EXPECT_TRUE(console.in_order) << console.first_disorder;
  EXPECT_LE(console.oldest_from(settled), 10s)
      << console.tally.summary() << "; " << on_its_way << " bytes were on their way at once after the fall";
  EXPECT_GE(console.shown_from(settled), 10u) << console.tally.summary();
}

// A page that follows eight consoles printing 250 lines a second each over a link of 5 kB a
// second shows each of them: a line of each within ten seconds of opening them, then never
// ten seconds without one, and every line at most ten seconds old.
TEST_F(ChromiumFollowing, APageFollowingEightConsolesOverASlowLinkShowsEachOfThem) {
  const auto program = chromium_program();
  if (!program) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  const std::vector<std::string> eight = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
  ASSERT_NO_FATAL_FAILURE(start(eight));
  for (const auto& id : eight) printers.print(id, 250);
  test::PacedRelay link(port, 5'000, test::PacedRelay::Mode::reader);
  HeadlessBrowser browser(*program, address(link.port(), eight));
  const auto opened = wait_subscribed();
  ASSERT_TRUE(opened) << "the page never subscribed";
  std::this_thread::sleep_until(*opened + 30s);
  std::lock_guard guard(lock);
  EXPECT_EQ(closed, "");
  for (const auto& id : eight) {
    SCOPED_TRACE(id);
    const test::StampedConsoleSeen& console = consoles[id];
    EXPECT_TRUE(console.in_order) << console.first_disorder;
    ASSERT_FALSE(console.shown.empty()) << "no line shown; " << console.tally.summary();
    EXPECT_LE(console.shown.front().at - *opened, 10s);
    EXPECT_LE(console.longest_wait(*opened, *opened + 30s), 10s) << console.tally.summary();
    EXPECT_LE(console.oldest_from(*opened), 10s) << console.tally.summary();
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
