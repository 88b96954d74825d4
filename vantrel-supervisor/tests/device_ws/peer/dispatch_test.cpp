#include "supervisor/device_ws/peer/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/missed_console_lines.hpp"
#include "supervisor/device_ws/console/fan_out.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/errors/app_logs.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/app_logs.hpp"
#include "support/device_ws/log.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FixtureReply;
using test::FrameOutcome;
using test::RawWsClient;

constexpr std::uint8_t kTextFrame = 1;
constexpr std::uint8_t kCloseFrame = 8;
constexpr std::uint8_t kPingFrame = 9;

// The web service as the server sees it: a key set and the user's device and server
// lists, each answer replaceable while the test runs.
class DeviceDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_reply_ = FixtureReply::text(200, json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
    servers_reply_ = FixtureReply::text(
        200, json{{{"id", "a"}, {"current_user_role", "admin"}}, {{"id", "m"}, {"current_user_role", "member"}}}.dump(),
        "application/json");
    devices_reply_ = FixtureReply::text(200, json{{{"id", "dev-1"}}}.dump(), "application/json");
    service.route("/jwks", [this](const test::FixtureRequest&) { return reply(keys_reply_); });
    service.route("/api/server/", [this](const test::FixtureRequest&) { return reply(servers_reply_); });
    service.route("/api/device/", [this](const test::FixtureRequest&) { return reply(devices_reply_); });
  }

  void TearDown() override {
    stop_device_ws();
    set_device_ws_timings({});
    errors::set_app_log_reader({});
  }

  void set_keys(FixtureReply r) { set(keys_reply_, std::move(r)); }
  void set_servers(FixtureReply r) { set(servers_reply_, std::move(r)); }
  void set_devices(FixtureReply r) { set(devices_reply_, std::move(r)); }

  std::uint16_t start(DeviceWsTimings timings = patient()) {
    set_device_ws_timings(timings);
    DeviceSocketConfig config;
    config.gateway_tls = true;
    config.api_url = service.url("/") + "//";
    config.jwks_url = service.url("/jwks");
    config.device_id = "dev-1";
    config.console_backend = backend;
    config.relay_chat = true;
    auto ports = start_device_ws(config);
    EXPECT_TRUE(ports.has_value()) << ports.error();
    port = ports ? ports->local_port : 0;
    return port;
  }

  static DeviceWsTimings patient() {
    DeviceWsTimings timings;
    timings.auth_window = 60s;
    return timings;
  }

  RawWsClient connect() {
    RawWsClient peer(port);
    EXPECT_EQ(peer.upgrade(), 101);
    return peer;
  }

  // A connected peer that has authenticated with a fresh token of `subject`.
  RawWsClient signed_in(std::string_view subject = "u1") {
    RawWsClient peer = connect();
    peer.send_text(json{{"type", "auth"}, {"token", issuer.token(subject)}}.dump());
    EXPECT_EQ(next_json(peer), (json{{"type", "auth-ok"}}));
    return peer;
  }

  // The next text message, whole (pings answered on the way); null on a close or the end.
  static json next_json(RawWsClient& peer, std::chrono::milliseconds limit = 10s) {
    while (true) {
      const auto read = peer.read_frame(limit);
      if (read.outcome != FrameOutcome::frame) return nullptr;
      if (read.frame.opcode == kPingFrame) {
        peer.send_frame(10, read.frame.payload);
        continue;
      }
      if (read.frame.opcode == kTextFrame) {
        // A long message comes in several frames.
        std::string text = read.frame.payload;
        for (bool last = read.frame.fin; !last;) {
          const auto more = peer.read_frame(limit);
          if (more.outcome != FrameOutcome::frame) return nullptr;
          if (more.frame.opcode == kPingFrame) {
            peer.send_frame(10, more.frame.payload);
            continue;
          }
          text += more.frame.payload;
          last = more.frame.fin;
        }
        return json::parse(text);
      }
      if (read.frame.opcode == kCloseFrame)
        return json{{"close", read.frame.close_code().value_or(0)}, {"reason", read.frame.close_reason()}};
    }
  }

  static json error_of(std::string message) { return json{{"message", std::move(message)}, {"type", "error"}}; }
  static json closed_with(std::string reason) { return json{{"close", 4001}, {"reason", std::move(reason)}}; }

  std::size_t fetches(std::string_view path) const { return service.requests_to(path).size(); }

  test::HttpFixture service;
  test::JwtIssuer issuer{"k1"};
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  test::DeviceWsLogCapture log;
  std::uint16_t port = 0;

 private:
  FixtureReply reply(const FixtureReply& r) {
    std::lock_guard guard(lock_);
    return r;
  }
  void set(FixtureReply& slot, FixtureReply r) {
    std::lock_guard guard(lock_);
    slot = std::move(r);
  }
  std::mutex lock_;  // guards the replies
  FixtureReply keys_reply_;
  FixtureReply servers_reply_;
  FixtureReply devices_reply_;
};

TEST_F(DeviceDispatch, TokensAreCheckedAgainstTheServicesKeys) {
  start();
  const long long now = test::unix_now();
  struct Case {
    const char* label;
    std::string token;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", issuer.token("u1"), ""},
      {"expired 30 s ago", issuer.sign({{"sub", "u2"}, {"azp", "vantrel"}, {"exp", now - 30}}), ""},
      {"any audience", issuer.sign({{"sub", "u3"}, {"azp", "vantrel"}, {"aud", "x"}, {"exp", now + 60}}), ""},
      {"expired 61 s ago", issuer.sign({{"sub", "u"}, {"azp", "vantrel"}, {"exp", now - 61}}),
       "the token did not verify: the token has expired"},
      {"another party", issuer.sign({{"azp", "other"}, {"exp", now + 60}}),
       "the token was minted for other rather than vantrel"},
      {"no party", issuer.sign({{"exp", now + 60}}), "the token was minted for (nothing) rather than vantrel"},
      {"a number for a party", issuer.sign({{"azp", 1}, {"exp", now + 60}}),
       "the token was minted for (nothing) rather than vantrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawWsClient peer = connect();
    log.clear();
    peer.send_text(json{{"type", "auth"}, {"token", c.token}}.dump());
    if (c.reason.empty()) {
      EXPECT_EQ(next_json(peer), (json{{"type", "auth-ok"}}));
      EXPECT_TRUE(log.wait_for("authenticated sub=u", test::long_wait));
    } else {
      EXPECT_EQ(next_json(peer), error_of("Invalid token"));
      EXPECT_EQ(next_json(peer), closed_with("invalid token"));
      EXPECT_TRUE(log.wait_for("rejected a token: " + c.reason, test::long_wait));
    }
  }
  EXPECT_EQ(fetches("/jwks"), 1u);
}

TEST_F(DeviceDispatch, KeysAreFetchedOnceAndAgainOnlyForAnUnknownKey) {
  // Slow enough that two peers authenticating together both wait for it.
  FixtureReply keys = FixtureReply::text(200, json{{"keys", {issuer.jwk()}}}.dump());
  keys.delay = 500ms;
  set_keys(keys);
  DeviceWsTimings timings = patient();
  timings.key_refetch = 2s;
  start(timings);

  // No key id: rejected before anything is fetched.
  RawWsClient nameless = connect();
  nameless.send_text(json{{"type", "auth"}, {"token", issuer.sign({{"exp", 1}}, {{"kid", 5}})}}.dump());
  EXPECT_EQ(next_json(nameless), error_of("Invalid token"));
  EXPECT_TRUE(log.wait_for("rejected a token: the token names no signing key", test::long_wait));
  EXPECT_EQ(fetches("/jwks"), 0u);

  RawWsClient first = connect();
  RawWsClient second = connect();
  first.send_text(json{{"type", "auth"}, {"token", issuer.token("one")}}.dump());
  second.send_text(json{{"type", "auth"}, {"token", issuer.token("two")}}.dump());
  EXPECT_EQ(next_json(first), (json{{"type", "auth-ok"}}));
  EXPECT_EQ(next_json(second), (json{{"type", "auth-ok"}}));
  EXPECT_EQ(fetches("/jwks"), 1u);

  // A key the server does not hold: one forced fetch once the last fetch is old enough
  // (30 s in service, 2 s here), then none until it is old enough again.
  const auto fetched = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return std::chrono::steady_clock::now() - fetched > 2100ms; }, 5s));
  const test::JwtIssuer newcomer("k2");
  for (int i = 0; i < 2; ++i) {
    RawWsClient peer = connect();
    peer.send_text(json{{"type", "auth"}, {"token", newcomer.token("new")}}.dump());
    EXPECT_EQ(next_json(peer), error_of("Invalid token"));
  }
  EXPECT_EQ(fetches("/jwks"), 2u);
  EXPECT_EQ(log.count("rejected a token: the token was signed by a key this device does not know"), 2u);
}

TEST_F(DeviceDispatch, AKeySetThatCannotBeHadIsNamed) {
  struct Case {
    FixtureReply keys;
    std::string reason;
  };
  test::JwtIssuer padded_issuer("p");
  json padded = padded_issuer.jwk();
  padded["n"] = padded["n"].get<std::string>() + "=";
  const std::vector<Case> cases = {
      {FixtureReply::text(500, R"({"keys":[]})"), "rejected a token: the signing key set was empty"},
      {FixtureReply::text(200, "<html>down</html>", "text/html"), "rejected a token: the signing keys were not JSON: "},
      {FixtureReply::text(200, json{{"keys", {padded}}}.dump()), "rejected a token: the signing key set was empty"},
  };
  for (const auto& c : cases) {
    set_keys(c.keys);
    start();
    log.clear();
    RawWsClient peer = connect();
    peer.send_text(json{{"type", "auth"}, {"token", padded_issuer.token("u")}}.dump());
    EXPECT_EQ(next_json(peer), error_of("Invalid token"));
    EXPECT_TRUE(log.wait_for(c.reason, test::long_wait)) << c.reason;
    stop_device_ws();
  }
}

TEST_F(DeviceDispatch, AFailingRefetchKeepsTheKeysHeld) {
  DeviceWsTimings timings = patient();
  timings.key_refetch = 0ms;
  start(timings);
  RawWsClient peer = signed_in();
  set_keys(FixtureReply::text(200, "not json"));
  const test::JwtIssuer newcomer("k2");
  RawWsClient other = connect();
  other.send_text(json{{"type", "auth"}, {"token", newcomer.token("new")}}.dump());
  EXPECT_EQ(next_json(other), error_of("Invalid token"));
  EXPECT_TRUE(log.wait_for("; keeping the keys already held", 5s));
  EXPECT_EQ(log.count("the signing keys were not JSON: "), 1u);
  // The held keys still serve.
  RawWsClient again = signed_in("u9");
  (void)again;
}

TEST_F(DeviceDispatch, MessagesAreParsedByTheStateOfThePeer) {
  start();
  // Unauthenticated: anything but a well-formed "auth" gets its error and ends the
  // connection.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> anonymous = {
      {"{", "Invalid JSON"},
      {R"({"type":"auth"})", "auth requires token"},
      {R"({"type":"auth","token":5})", "auth requires token"},
      {R"({"type":"rcon","serverId":"a","command":"list"})", "Not authenticated"},
      {"[]", "Not authenticated"},
      {R"({"kind":"auth"})", "Not authenticated"},
  };
  for (const auto& c : anonymous) {
    SCOPED_TRACE(c.text);
    RawWsClient peer = connect();
    peer.send_text(c.text);
    EXPECT_EQ(next_json(peer), error_of(c.error));
    EXPECT_EQ(next_json(peer), closed_with("not authenticated"));
    EXPECT_TRUE(peer.wait_ended(10s));
  }

  RawWsClient peer = signed_in();
  const std::string longest(1446, 'x');
  const std::vector<Case> authenticated = {
      {"{", "Invalid JSON"},
      {json{{"type", "auth"}, {"token", issuer.token("u1")}}.dump(), "Unknown message type: auth"},
      {R"({"foo":1})", "Unknown message type: "},
      {R"({"type":"RCON"})", "Unknown message type: RCON"},
      {R"({"type":"rcon","serverId":"a"})", "rcon requires command"},
      {R"({"type":"rcon","command":"list"})", "rcon requires serverId"},
      {R"({"type":"rcon","command":"   ","serverId":"a"})", "Type a command to send."},
      {R"({"type":"rcon","command":"say a\nb","serverId":"a"})", "rcon command must be a single line"},
      {json{{"type", "rcon"}, {"command", longest + "y"}, {"serverId", "a"}}.dump(),
       "That command is too long to send."},
      {R"({"type":"subscribe-logs"})", "subscribe-logs requires serverId"},
      {R"({"type":"unsubscribe-logs","serverId":1})", "unsubscribe-logs requires serverId"},
  };
  for (const auto& c : authenticated) {
    SCOPED_TRACE(c.text);
    peer.send_text(c.text);
    EXPECT_EQ(next_json(peer), error_of(c.error));
  }
  backend->open("a");
  peer.send_text(json{{"type", "rcon"}, {"command", "  " + longest + "  "}, {"serverId", "a"}}.dump());
  EXPECT_EQ(next_json(peer)["success"], true);
  ASSERT_FALSE(backend->commands().empty());
  EXPECT_EQ(backend->commands().back(), (std::pair<std::string, std::string>{"a", longest}));
}

TEST_F(DeviceDispatch, AMessageThatNamesAFieldTwiceIsRefusedAndDoesNothing) {
  start();
  backend->open("a");
  backend->open("m");
  const auto refusal = [](std::string_view key) {
    return error_of(fmt::format("The message names the field \"{}\" more than once.", key));
  };
  struct Case {
    std::string text;
    std::string key;
  };
  // Before authentication: the last token, or the last type, would sign the peer in.
  const std::string token = issuer.token("u1");
  const std::vector<Case> anonymous = {
      {R"({"type":"auth","token":"not-a-token","token":")" + token + "\"}", "token"},
      {R"({"type":"rcon","type":"auth","token":")" + token + "\"}", "type"},
      {R"({"type":"auth","token":")" + token + R"(","x":{"y":1,"y":2}})", "y"},
  };
  for (const auto& c : anonymous) {
    SCOPED_TRACE(c.text);
    RawWsClient peer = connect();
    peer.send_text(c.text);
    EXPECT_EQ(next_json(peer), refusal(c.key));
    // Not signed in, and closed.
    EXPECT_EQ(next_json(peer), closed_with("not authenticated"));
    EXPECT_TRUE(peer.wait_ended(10s));
  }

  // After it: the last server (one the user is an admin of) or the last command would run.
  RawWsClient member = signed_in();
  const std::vector<Case> authenticated = {
      {R"({"type":"rcon","serverId":"m","command":"list","serverId":"a"})", "serverId"},
      {R"({"type":"rcon","serverId":"a","command":"list","command":"stop"})", "command"},
      {R"({"type":"subscribe-logs","serverId":"a","x":[{"y":1,"y":2}]})", "y"},
  };
  for (const auto& c : authenticated) {
    SCOPED_TRACE(c.text);
    member.send_text(c.text);
    EXPECT_EQ(next_json(member), refusal(c.key));
  }
  EXPECT_TRUE(backend->commands().empty());
  member.send_text(R"({"type":"rcon","serverId":"a","command":"list"})");
  EXPECT_EQ(next_json(member)["success"], true);
  EXPECT_EQ(backend->commands(), (std::vector<std::pair<std::string, std::string>>{{"a", "list"}}));
}

TEST_F(DeviceDispatch, RightsComeFromTheUsersListsAndAreAskedAgain) {
  DeviceWsTimings timings = patient();
  timings.membership_life = 1s;
  start(timings);
  backend->open("a");
  backend->open("m");
  RawWsClient peer = signed_in();

  peer.send_text(R"({"type":"rcon","serverId":"m","command":"list"})");
  EXPECT_EQ(next_json(peer), error_of("This action requires the admin role or higher"));
  peer.send_text(R"({"type":"subscribe-logs","serverId":"m"})");
  EXPECT_EQ(next_json(peer)["type"], "log-history");
  EXPECT_EQ(next_json(peer)["type"], "server-status");
  peer.send_text(R"({"type":"rcon","serverId":"x","command":"list"})");
  EXPECT_EQ(next_json(peer), error_of("Not authorized for this server"));
  EXPECT_EQ(fetches("/api/server/"), 1u);
  EXPECT_TRUE(
      service.requests_to("/api/server/").front().header("authorization").value_or("").starts_with("Bearer ey"));

  // An admin demoted at the service loses the console once the held answer is old (a
  // second here); lists under "results" and numeric ids count too. (Still a member of m,
  // which the peer follows.)
  set_servers(FixtureReply::text(
      200, R"({"results":[{"id":17,"current_user_role":"admin"},{"id":"a","current_user_role":"Owner"},{"id":"m"}]})"));
  ASSERT_TRUE(test::eventually(
      [&] {
        peer.send_text(R"({"type":"rcon","serverId":"a","command":"list"})");
        return next_json(peer) == error_of("This action requires the admin role or higher");
      },
      10s));
  peer.send_text(R"({"type":"rcon","serverId":"17","command":"list"})");
  EXPECT_EQ(next_json(peer)["type"], "rcon-response");

  // A failed answer fails the rule, and the next message asks again.
  set_servers(FixtureReply::text(404, "{}"));
  ASSERT_TRUE(test::eventually(
      [&] {
        peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
        const json answer = next_json(peer);
        if (answer["type"] == "log-history") (void)next_json(peer);
        return answer == error_of("Authorization check failed");
      },
      10s));
  // Each message asks again. The peer still follows m, whose rights are re-checked in the
  // background once the answer is a second old, which can add one fetch on a slow machine
  // but not three.
  const std::size_t asked = fetches("/api/server/");
  for (int i = 0; i < 3; ++i) {
    peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
    EXPECT_EQ(next_json(peer), error_of("Authorization check failed"));
  }
  EXPECT_GE(fetches("/api/server/"), asked + 3);

  // The device list decides the device's own logs.
  set_devices(FixtureReply::text(200, R"([{"id":"other"}])"));
  peer.send_text(R"({"type":"get-app-logs"})");
  EXPECT_EQ(next_json(peer), error_of("Not authorized for this device"));
}

TEST_F(DeviceDispatch, FollowersGetTheHistoryThenEveryNewLine) {
  start();
  backend->open("a");
  backend->append("a", "one");
  backend->append("a", "two");
  RawWsClient peer = signed_in();

  peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
  EXPECT_EQ(next_json(peer), (json{{"lines", {"one", "two"}}, {"serverId", "a"}, {"type", "log-history"}}));
  EXPECT_EQ(next_json(peer), (json{{"online", true}, {"serverId", "a"}, {"type", "server-status"}}));
  backend->append("a", "three");
  const json live = next_json(peer);
  EXPECT_EQ(live["type"], "log");
  EXPECT_EQ(live["line"], "three");
  EXPECT_EQ(live["serverId"], "a");

  // A server with no console: offline and empty, but followed.
  peer.send_text(R"({"type":"subscribe-logs","serverId":"m"})");
  EXPECT_EQ(next_json(peer), (json{{"lines", json::array()}, {"serverId", "m"}, {"type", "log-history"}}));
  EXPECT_EQ(next_json(peer), (json{{"online", false}, {"serverId", "m"}, {"type", "server-status"}}));
  backend->open("m");
  backend->append("m", "m is up");
  EXPECT_EQ(next_json(peer)["line"], "m is up");

  // Unfollowed: nothing more, and no answer.
  peer.send_text(R"({"type":"unsubscribe-logs","serverId":"a"})");
  peer.send_text(R"({"type":"unsubscribe-logs","serverId":"a"})");
  backend->append("a", "not sent");
  backend->append("m", "still sent");
  EXPECT_EQ(next_json(peer)["line"], "still sent");
}

// A console that has run a while keeps 2,000 lines, which as one message would take a slow
// browser minutes to read. What goes out at once is what a browser reads in a few seconds
// at its slowest, oldest first; a browser that reads fast is then shown the rest of the
// history as lines, in order, before the lines printed after it subscribed, also when the
// console has pushed them all out of its own history meanwhile.
TEST_F(DeviceDispatch, AFullHistoryGoesOutAsFarAsThePeerHasRoomAndTheRestAsLines) {
  start();
  backend->open("a");
  const auto history_line = [](int i) { return fmt::format("[12:00:00 INFO]: [Server thread] history line {:04}", i); };
  for (int i = 0; i < 2'000; ++i) backend->append("a", history_line(i));
  RawWsClient peer = signed_in();
  const auto subscribed = std::chrono::steady_clock::now();
  peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
  const json history = next_json(peer);
  ASSERT_EQ(history["type"], "log-history");
  EXPECT_EQ(history["serverId"], "a");
  EXPECT_LE(history.dump().size(), 8'192u);
  EXPECT_GT(history["lines"].size(), 0u);
  EXPECT_EQ(next_json(peer), (json{{"online", true}, {"serverId", "a"}, {"type", "server-status"}}));
  std::vector<std::string> after;
  for (int i = 0; i < 2'000; ++i) after.push_back(fmt::format("printed after {}", i));
  backend->append_all("a", after);
  std::vector<std::string> lines = history["lines"];
  while (lines.size() < 4'000) {
    const json live = next_json(peer);
    ASSERT_EQ(live["type"], "log") << live.dump();
    const std::string line = live["line"];
    if (line.starts_with("[Vantrel] ") && line.ends_with(" not shown here.")) {
      // Only a machine too busy to send the history within the four seconds its lines may
      // take to reach a browser tells part of it, and not before two of them have gone.
      EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 2s) << line << " after " << lines.size() << " lines";
      break;
    }
    lines.push_back(line);
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 2'000); ++i) ASSERT_EQ(lines[i], history_line(i));
  for (std::size_t i = 2'000; i < lines.size(); ++i) ASSERT_EQ(lines[i], after[i - 2'000]);
}

TEST_F(DeviceDispatch, ConsoleCommandsAnswerTheSenderAndTheOtherFollowers) {
  start();
  backend->open("a");
  RawWsClient sender = signed_in("s");
  RawWsClient follower = signed_in("f");
  for (RawWsClient* peer : {&sender, &follower}) {
    peer->send_text(R"({"type":"subscribe-logs","serverId":"a"})");
    EXPECT_EQ(next_json(*peer)["type"], "log-history");
    EXPECT_EQ(next_json(*peer)["type"], "server-status");
  }
  sender.send_text(R"({"type":"rcon","serverId":"a","command":"list"})");
  const json answer{{"response", "list"}, {"serverId", "a"}, {"success", true}, {"type", "rcon-response"}};
  EXPECT_EQ(next_json(sender), answer);
  EXPECT_EQ(next_json(follower), answer);
  EXPECT_FALSE(sender.readable_within(500ms));

  backend->set_answer([](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected("The server is not running.");
  });
  sender.send_text(R"({"type":"rcon","serverId":"a","command":"list"})");
  EXPECT_EQ(next_json(sender), (json{{"response", "The server is not running."},
                                     {"serverId", "a"},
                                     {"success", false},
                                     {"type", "rcon-response"}}));
  backend->set_answer(
      [](const std::string&) -> std::expected<std::string, std::string> { throw std::runtime_error("boom"); });
  sender.send_text(R"({"type":"rcon","serverId":"a","command":"list"})");
  EXPECT_EQ(next_json(sender)["response"], "The command could not be run.");
}

TEST_F(DeviceDispatch, AccessListCommandsAreSavedToTheServersSettings) {
  service.route("/api/server/a/", [](const test::FixtureRequest& request) {
    if (request.method == "GET")
      return FixtureReply::text(200, R"({"config":{"environment_variables":{"OPS":" alex, ,bob "}}})");
    return FixtureReply::text(200, "{}");
  });
  service.route("/api/server/a%2F..%2Fb/", [](const test::FixtureRequest&) { return FixtureReply::text(200, "{}"); });
  set_servers(FixtureReply::text(
      200, R"([{"id":"a","current_user_role":"owner"},{"id":"a/../b","current_user_role":"admin"}])"));
  start();
  backend->open("a");
  backend->set_syncs(true);
  const std::string token = issuer.token("u1");
  RawWsClient peer = connect();
  peer.send_text(json{{"type", "auth"}, {"token", token}}.dump());
  ASSERT_EQ(next_json(peer), (json{{"type", "auth-ok"}}));
  peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
  ASSERT_EQ(next_json(peer)["type"], "log-history");
  ASSERT_EQ(next_json(peer)["type"], "server-status");
  const std::string notice = "[Vantrel] Operator change saved to server settings: ops=[alex, bob, Steve]";

  struct Case {
    const char* label;
    std::expected<std::string, std::string> outcome;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"answered", std::string("Made Steve a server operator"), true},
      {"no answer in time", std::unexpected("The server did not answer."), true},
      {"not running", std::unexpected("The server is not running."), false},
  };
  std::ptrdiff_t notices = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = service.requests_to("/api/server/a/").size();
    backend->set_answer([&](const std::string&) { return c.outcome; });
    peer.send_text(R"({"type":"rcon","serverId":"a","command":"op Steve"})");
    EXPECT_EQ(next_json(peer)["type"], "rcon-response");
    if (c.saved) {
      ++notices;
      ASSERT_TRUE(test::eventually(
          [&] {
            const auto lines = backend->lines("a");
            return std::count(lines.begin(), lines.end(), notice) == notices;
          },
          10s));
      const auto requests = service.requests_to("/api/server/a/");
      ASSERT_EQ(requests.size(), before + 2);
      EXPECT_EQ(requests[before].method, "GET");
      EXPECT_EQ(requests[before + 1].method, "PATCH");
      EXPECT_EQ(requests[before + 1].header("authorization"), "Bearer " + token);
      EXPECT_EQ(json::parse(requests[before + 1].body), (json{{"environment_variables", {{"OPS", "alex,bob,Steve"}}}}));
      // The browser's console shows the confirmation.
      const json shown = next_json(peer);
      EXPECT_EQ(shown["type"], "log");
      EXPECT_EQ(shown["line"], notice);
    } else {
      // The next message is handled only after the step; nothing was asked.
      peer.send_text("{");
      EXPECT_EQ(next_json(peer), error_of("Invalid JSON"));
      EXPECT_EQ(service.requests_to("/api/server/a/").size(), before);
    }
  }

  // An id cannot walk to another path of the service.
  backend->set_answer({});
  peer.send_text(R"({"type":"rcon","serverId":"a/../b","command":"op Steve"})");
  EXPECT_EQ(next_json(peer)["type"], "rcon-response");
  EXPECT_TRUE(test::eventually([&] { return service.requests_to("/api/server/a%2F..%2Fb/").size() == 2; }));
}

TEST_F(DeviceDispatch, TheDevicesLogsAreSentRedacted) {
  start();
  RawWsClient peer = signed_in();
  peer.send_text(R"({"type":"get-app-logs"})");
  EXPECT_EQ(next_json(peer),
            (json{{"mainLog", "This device has no logs to send."}, {"rendererLog", ""}, {"type", "app-logs"}}));
  errors::set_app_log_reader([](char* buffer, std::size_t capacity) -> std::int64_t {
    const std::string text = "fetch https://user@mail.example.com/x\n[1] VantrelWeb: shown\n";
    std::memcpy(buffer, text.data(), std::min(capacity, text.size()));
    return static_cast<std::int64_t>(text.size());
  });
  peer.send_text(R"({"type":"get-app-logs"})");
  EXPECT_EQ(next_json(peer), (json{{"mainLog", "fetch https://[secret redacted]@mail.example.com/x\n"},
                                   {"rendererLog", "[1] VantrelWeb: shown\n"},
                                   {"type", "app-logs"}}));
}

TEST_F(DeviceDispatch, ATokenThatRunsOutEndsTheSession) {
  struct Case {
    const char* label;
    bool active;  // sends a message once the token has run out; else waits for the ping tick
  };
  for (const Case c : {Case{"a message", true}, Case{"an idle follower", false}}) {
    SCOPED_TRACE(c.label);
    DeviceWsTimings timings = patient();
    if (!c.active) timings.ping_period = 500ms;
    start(timings);
    backend->open("a");
    // Accepted within the leeway; a couple of seconds later it is past it.
    const long long expiry = test::unix_now() - 58;
    const std::string token = issuer.sign({{"sub", "late"}, {"azp", "vantrel"}, {"exp", expiry}});
    RawWsClient peer = connect();
    peer.send_text(json{{"type", "auth"}, {"token", token}}.dump());
    ASSERT_EQ(next_json(peer), (json{{"type", "auth-ok"}}));
    peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
    ASSERT_EQ(next_json(peer)["type"], "log-history");
    ASSERT_EQ(next_json(peer)["type"], "server-status");
    log.clear();
    if (c.active) {
      ASSERT_TRUE(test::eventually([&] { return test::unix_now() > expiry + 61; }, 10s));
      peer.send_text(R"({"type":"unsubscribe-logs","serverId":"a"})");
    }
    // An idle follower answers the pings meanwhile.
    EXPECT_EQ(next_json(peer, 15s), error_of("Invalid token"));
    EXPECT_EQ(next_json(peer), closed_with("invalid token"));
    EXPECT_EQ(log.count("rejected a token: the token did not verify: the token has expired"), 1u);
    EXPECT_EQ(log.count("missed a ping round"), 0u);
    stop_device_ws();
  }
}

TEST_F(DeviceDispatch, AnAccountHoldsAtMost32SessionsAtOnce) {
  start();
  std::list<RawWsClient> sessions;
  for (int i = 0; i < 32; ++i) sessions.push_back(signed_in("u1"));
  RawWsClient extra = connect();
  extra.send_text(json{{"type", "auth"}, {"token", issuer.token("u1")}}.dump());
  EXPECT_EQ(next_json(extra), error_of("Too many open consoles for this account."));
  EXPECT_EQ(next_json(extra), closed_with("too many consoles"));
  EXPECT_TRUE(extra.wait_ended(5s));
  // Another account is not held back; and once one session of the first ends, its place is free.
  RawWsClient other = signed_in("u2");
  sessions.pop_front();
  EXPECT_TRUE(test::eventually(
      [&] {
        RawWsClient again = connect();
        again.send_text(json{{"type", "auth"}, {"token", issuer.token("u1")}}.dump());
        if (next_json(again) != json{{"type", "auth-ok"}}) return false;
        sessions.push_back(std::move(again));
        return true;
      },
      10s));
}

// A peer that asks for large answers and reads none of them is not read further once half
// its queue's 8 MiB wait for it, so its queue never overflows; and having read nothing for
// the patience, it is dropped.
TEST_F(DeviceDispatch, APeerThatStopsReadingIsNotReadPastHalfItsQueueAndIsDropped) {
  // About a mebibyte of logs per answer: the main log's and the renderer's last 512 KiB.
  test::serve_large_app_logs();
  const errors::AppLogs page = errors::collect_app_logs();
  ASSERT_GT(page.main_log.size() + page.renderer_log.size(), 900'000u);
  DeviceWsTimings timings = patient();
  timings.ping_period = 600s;  // only what it reads may drop it
  timings.read_patience = 1s;
  timings.pump_grace = 1s;
  // Reading again to see its end, through its tiny window, it takes the rest of a
  // mebibyte's answer slowly: its pump is cut off before it has.
  timings.pump_limit = 5s;
  start(timings);
  RawWsClient peer = signed_in();
  // It asks for forty answers and reads none of them: far fewer messages than the queue
  // holds, but far more bytes.
  peer.shrink_receive_buffer();
  for (int i = 0; i < 40; ++i) peer.send_text(R"({"type":"get-app-logs"})");
  EXPECT_TRUE(log.wait_for("[DeviceWs] dropping a peer that reads nothing", 120s));
  EXPECT_TRUE(peer.wait_ended(30s));
  EXPECT_EQ(log.count("[DeviceWs] dropping a peer whose queue is full"), 0u);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(DeviceDispatch, PeersWaitingOnTheServiceShareEightBlockingThreads) {
  // The server list answers only once the test lets it.
  std::mutex gate_lock;
  std::condition_variable gate_opened;
  bool open = false;
  std::atomic<int> asked{0};
  service.route("/api/server/", [&](const test::FixtureRequest&) {
    ++asked;
    std::unique_lock guard(gate_lock);
    gate_opened.wait_for(guard, 30s, [&] { return open; });
    return FixtureReply::text(200, R"([{"id":"a","current_user_role":"admin"}])", "application/json");
  });
  start();
  backend->open("a");
  std::vector<RawWsClient> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(signed_in(fmt::format("u{}", i)));
  const auto jobs = [] {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), "device-ws-job");
  };
  for (auto& peer : peers) peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
  // Eight questions are under way; the other peers' questions wait for a thread.
  ASSERT_TRUE(test::eventually([&] { return asked.load() >= 8; }));
  EXPECT_FALSE(test::eventually([&] { return jobs() > 8 || asked.load() > 8; }, 1s));
  {
    std::lock_guard guard(gate_lock);
    open = true;
  }
  gate_opened.notify_all();
  for (auto& peer : peers) {
    EXPECT_EQ(next_json(peer)["type"], "log-history");
    EXPECT_EQ(next_json(peer)["type"], "server-status");
  }
  EXPECT_LE(jobs(), 8);
}

TEST_F(DeviceDispatch, AMemberRemovedFromAServerStopsFollowingItsConsole) {
  DeviceWsTimings timings = patient();
  timings.membership_life = 1s;
  start(timings);
  backend->open("a");
  backend->open("m");
  RawWsClient peer = signed_in();
  for (const char* server : {"a", "m"}) {
    peer.send_text(json{{"type", "subscribe-logs"}, {"serverId", server}}.dump());
    ASSERT_EQ(next_json(peer)["type"], "log-history");
    ASSERT_EQ(next_json(peer)["type"], "server-status");
  }
  // Taken off server a at the service, while the browser only follows and sends nothing.
  set_servers(FixtureReply::text(200, R"([{"id":"m","current_user_role":"member"}])", "application/json"));
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int line = 0; !refused && std::chrono::steady_clock::now() < deadline; ++line) {
    backend->append("a", fmt::format("a {}", line));
    const json next = next_json(peer, 2s);
    ASSERT_FALSE(next.is_null());
    if (next == error_of("Not authorized for this server")) refused = true;
  }
  ASSERT_TRUE(refused);
  // Nothing more of a; m goes on.
  backend->append("a", "not for a former member");
  backend->append("m", "still a member here");
  const json next = next_json(peer);
  EXPECT_EQ(next["serverId"], "m");
  EXPECT_EQ(next["line"], "still a member here");
  EXPECT_FALSE(peer.readable_within(500ms));
}

// A signed-in peer of a server whose console "a" has printed its whole history, its outbox
// read by the test alone.
class SubscribeLogs : public ::testing::Test {
 protected:
  SubscribeLogs() {
    backend->open("a");
    for (int i = 0; i < 2'000; ++i) {
      backend->append("a", fmt::format("[12:00:00 INFO]: [Server thread] line {:04}", i));
    }
    DeviceSocketConfig config;
    config.console_backend = backend;
    config.relay_chat = true;
    peer.server = std::make_shared<DeviceWsShared>(config);
    peer.outbox = outbox.sender;
    peer.authenticated = true;
  }

  boost::asio::io_context io;
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  PeerOutbox outbox = make_peer_outbox(boost::asio::make_strand(io));
  PeerState peer;
};

// A peer that subscribes to a console again and again while it reads nothing more is queued
// no more of its history than it may have waiting unread: subscribing to a console it
// follows queues the history again only within that, and the console's tick sends nothing
// past it either.
TEST_F(SubscribeLogs, AgainAndAgainQueuesNoMoreThanWhatMayWaitUnread) {
  struct Case {
    const char* label;
    bool answered;  // it has answered a probe, so its reading is known
  };
  for (const Case c : {Case{"measured", true}, Case{"not measured", false}}) {
    SCOPED_TRACE(c.label);
    peer.delivery = std::make_shared<PeerDelivery>();
    peer.subscriptions.clear();
    peer.outbox.discard_queued();
    const auto start = std::chrono::steady_clock::now();
    if (c.answered) {
      peer.delivery->probe_queued(peer.outbox.bytes_put(), start - 100ms);
      ASSERT_TRUE(peer.delivery->answered("1", start));
    }
    for (int i = 0; i < 20; ++i) {
      subscribe_peer_to_logs(peer, "a");
      (void)fan_out_console(peer);
    }
    EXPECT_FALSE(peer.closing || peer.too_far_behind);
    EXPECT_LE(peer.outbox.bytes_queued(), 2 * delivery_floor_bytes);
  }
}

// A peer that reads slowly opens a full console: once what is left of the history it was
// owed would reach it too late, that is told in one line before the console's next line is
// shown, and the lines printed since follow; nothing waits for a line to be shown among the
// history's.
TEST_F(SubscribeLogs, AHistoryTooOldToShowIsToldBeforeTheNextLine) {
  // Takes what the outbox holds, as the pump does: the texts, and every probe answered.
  const auto read_all = [&](std::chrono::steady_clock::time_point at) {
    std::vector<json> texts;
    const std::size_t count = peer.outbox.queued();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (std::size_t i = 0; i < count; ++i) {
            auto message = co_await outbox.receiver.receive();
            if (!message) break;
            if (message->kind == OutgoingMessage::Kind::text) texts.push_back(json::parse(message->text));
            if (message->kind == OutgoingMessage::Kind::ping) (void)peer.delivery->answered(message->text, at);
          }
        },
        boost::asio::detached);
    io.restart();
    io.run();
    return texts;
  };
  const auto start = std::chrono::steady_clock::now();
  subscribe_peer_to_logs(peer, "a");
  std::vector<json> texts = read_all(start + 1s);
  ASSERT_EQ(texts.size(), 2u);
  const std::size_t shown_at_once = texts[0]["lines"].size();
  ASSERT_GT(shown_at_once, 0u);
  ASSERT_LT(shown_at_once, 2'000u);
  // Long after, with the console printing since.
  for (int i = 0; i < 3; ++i) backend->append("a", fmt::format("new {}", i));
  std::vector<std::string> lines;
  for (int tick = 0; tick < 10 && lines.size() < 4; ++tick) {
    const auto at = start + 20s + tick * 250ms;
    (void)fan_out_console(peer, at);
    for (const json& text : read_all(at)) lines.push_back(text["line"]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{core::missed_console_lines_text(2'000 - shown_at_once), "new 0", "new 1",
                                             "new 2"}));
  EXPECT_EQ(peer.cursors["a"], 2'003u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
