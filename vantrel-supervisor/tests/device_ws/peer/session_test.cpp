#include "supervisor/device_ws/peer/session.hpp"

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/admission/caps.hpp"
#include "supervisor/device_ws/peer/state.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/child_lines.hpp"
#include "support/delay_relay.hpp"
#include "support/device_ws/log.hpp"
#include "support/device_ws/peer.hpp"
#include "support/flood_process.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/pretender_flood.hpp"
#include "support/raw_ws_client.hpp"
#include "support/silent_flood.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using test::FrameOutcome;
using test::RawWsClient;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t text_frame = 1;
constexpr std::uint8_t binary_frame = 2;
constexpr std::uint8_t close_frame = 8;
constexpr std::uint8_t ping_frame = 9;
constexpr std::uint8_t pong_frame = 10;

class PeerSession : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_device_ws();
    set_device_ws_timings({});
    set_admission_caps({});
  }

  std::uint16_t start(const DeviceWsTimings& timings = {}) {
    set_device_ws_timings(timings);
    keys.route("/jwks", [this](const test::FixtureRequest&) {
      return test::FixtureReply::text(200, nlohmann::json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
    });
    DeviceSocketConfig config;
    config.gateway_tls = true;
    config.jwks_url = keys.url("/jwks");
    auto ports = start_device_ws(config);
    EXPECT_TRUE(ports.has_value()) << ports.error();
    return ports ? ports->local_port : 0;
  }

  // Timings under which an unauthenticated peer stays long enough to be looked at.
  static DeviceWsTimings patient() {
    DeviceWsTimings timings;
    timings.auth_window = 120s;
    return timings;
  }

  // A peer that authenticates at once, as a browser does, its token coming `round_trip`
  // after its upgrade when it is far away; true once the server said so.
  bool browser_signs_in(RawWsClient& peer, std::chrono::milliseconds round_trip = {}) {
    if (peer.upgrade() != 101) return false;
    // The answer to the upgrade reaches the browser, and its token the device, over the
    // internet: the device waits for them, nothing here waits for the device.
    std::this_thread::sleep_for(round_trip);
    peer.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer.token("browser")}}.dump());
    const auto answer = peer.read_frame(10s);
    return answer.outcome == FrameOutcome::frame && answer.frame.payload == R"({"type":"auth-ok"})";
  }

  test::HttpFixture keys;
  test::JwtIssuer issuer{"k1"};
  test::DeviceWsLogCapture log;
};

TEST_F(PeerSession, SilentPeerGetsTheTimeoutErrorAndA4001CloseFiveSecondsAfterItsUpgrade) {
  const std::uint16_t port = start();
  // Node's own client sees the two messages and the close.
  const auto events = test::run_node_peer(port);
  ASSERT_EQ(events.size(), 3u) << nlohmann::json(events).dump();
  EXPECT_EQ(events[0]["event"], "open");
  EXPECT_EQ(events[1]["event"], "message");
  EXPECT_EQ(events[1]["data"], R"({"message":"Authentication timed out","type":"error"})");
  EXPECT_GE(events[1]["at"].get<int>(), 4'500);
  EXPECT_LT(events[1]["at"].get<int>(), 8'000);
  EXPECT_EQ(events[2]["event"], "close");
  EXPECT_EQ(events[2]["code"], 4001);
  EXPECT_EQ(events[2]["reason"], "auth timeout");

  // Frame by frame: the error, one close, and nothing after the closing handshake.
  RawWsClient peer(port);
  ASSERT_EQ(peer.upgrade(), 101);
  const auto upgraded = Clock::now();
  const auto error = peer.read_frame(10s);
  ASSERT_EQ(error.outcome, FrameOutcome::frame);
  EXPECT_GE(Clock::now() - upgraded, 4'500ms);
  EXPECT_EQ(error.frame.opcode, text_frame);
  EXPECT_EQ(error.frame.payload, R"({"message":"Authentication timed out","type":"error"})");
  const auto close = peer.read_frame(5s);
  ASSERT_EQ(close.outcome, FrameOutcome::frame);
  EXPECT_EQ(close.frame.opcode, close_frame);
  EXPECT_EQ(close.frame.close_code(), 4001);
  EXPECT_EQ(close.frame.close_reason(), "auth timeout");
  peer.send_frame(close_frame, close.frame.payload);
  std::string after;
  EXPECT_TRUE(peer.wait_ended(5s, &after));
  EXPECT_EQ(after, "");
}

TEST_F(PeerSession, ConnectionSilentBeforeItsUpgradeIsClosedAfterFiveSecondsWithoutAByte) {
  const std::uint16_t port = start();
  RawWsClient peer(port);
  const auto connected = Clock::now();
  std::string received;
  ASSERT_TRUE(peer.wait_ended(10s, &received));
  EXPECT_GE(Clock::now() - connected, 4'500ms);
  EXPECT_EQ(received, "");
  EXPECT_TRUE(log.wait_for("[DeviceWs] local connection refused: the upgrade took too long", test::long_wait));
}

TEST_F(PeerSession, RequestsThatAreNoUpgradeAreClosedWithoutAnAnswer) {
  const std::uint16_t port = start(patient());
  const auto curl = test::curl_get(port);
  EXPECT_EQ(curl.exit_code, 52) << curl.output;  // "Empty reply from server"
  ASSERT_TRUE(log.wait_for("local connection refused: upgrade failed: ", test::long_wait));

  struct Case {
    std::string name;
    std::string request;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<Case> cases = {
      {"POST", "POST / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
                   "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n"},
      {"no Upgrade",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"no key",
       "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"version 8", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
                        "Sec-WebSocket-Version: 8\r\n\r\n"},
      {"not HTTP", "hello\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    RawWsClient peer(port);
    peer.send_bytes(c.request);
    std::string received;
    EXPECT_TRUE(peer.wait_ended(5s, &received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(log.wait_for("local connection refused: upgrade failed: ", test::long_wait));
  }
  // None of them took a place among those waiting to authenticate for good.
  RawWsClient peer(port);
  EXPECT_EQ(peer.upgrade(), 101);
}

TEST_F(PeerSession, WhenAll128WaitingPlacesAreTakenTheOldestMakesRoomForTheNext) {
  DeviceWsTimings timings = patient();
  timings.upgrade_limit = 120s;
  struct Case {
    std::string name;
    bool upgraded;  // the holders upgrade, then stay silent; else they never send a byte
  };
  for (const Case& c : {Case{"silent before the upgrade", false}, Case{"silent after the upgrade", true}}) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = start(timings);
    log.clear();
    std::vector<std::unique_ptr<RawWsClient>> holders;
    for (int i = 0; i < 128; ++i) {
      holders.push_back(std::make_unique<RawWsClient>(port));
      if (c.upgraded) {
        ASSERT_EQ(holders.back()->upgrade(), 101) << i;
      }
    }
    std::size_t made_room = 1;
    if (!c.upgraded) {
      // The server is handed a connection that sends nothing a second after it was made;
      // one more makes room for itself once they have all been handed over.
      holders.push_back(std::make_unique<RawWsClient>(port));
      EXPECT_TRUE(log.wait_for("[DeviceWs] local connection refused: too many connections waiting to authenticate",
                               test::long_wait));
      made_room = 2;
    }
    RawWsClient browser(port);
    EXPECT_TRUE(browser_signs_in(browser));
    EXPECT_TRUE(log.wait_for("[DeviceWs] local connection refused: too many connections waiting to authenticate",
                             test::long_wait, made_room));
    if (c.upgraded) {
      // The one that stalled first is told why, in a close of the server's own. That is
      // the oldest, unless the machine was slow to answer it: each may take twice its own
      // round trip more.
      RawWsClient* told = nullptr;
      ASSERT_TRUE(test::eventually([&] {
        for (auto& holder : holders) {
          if (holder->readable_within(0ms)) told = holder.get();
        }
        return told != nullptr;
      }));
      const auto close = told->read_frame(5s);
      ASSERT_EQ(close.outcome, FrameOutcome::frame);
      EXPECT_EQ(close.frame.opcode, close_frame);
      EXPECT_EQ(close.frame.close_code(), 4001);
      EXPECT_EQ(close.frame.close_reason(), "too many connections waiting to authenticate");
      EXPECT_TRUE(told->wait_ended(5s));
    }
    // Exactly one place was taken away for each newcomer, and the others are held still.
    std::size_t ended = 0;
    for (auto& holder : holders) {
      std::string received;
      if (holder->readable_within(0ms) && holder->wait_ended(5s, &received)) ++ended;
    }
    EXPECT_EQ(ended, made_room);
    EXPECT_EQ(log.count("too many connections waiting to authenticate"), made_room);
    stop_device_ws();
  }
}

TEST_F(PeerSession, AFloodOfSilentConnectionsDoesNotKeepABrowserOut) {
  DeviceWsTimings timings = patient();
  timings.upgrade_limit = 120s;
  const std::uint16_t port = start(timings);
  // Twice as many silent connections as there are places, each replaced as soon as it is
  // closed; browsers arriving meanwhile still sign in.
  std::vector<std::unique_ptr<RawWsClient>> flood;
  for (int i = 0; i < 256; ++i) flood.push_back(std::make_unique<RawWsClient>(port));
  for (int round = 0; round < 3; ++round) {
    RawWsClient browser(port);
    EXPECT_TRUE(browser_signs_in(browser)) << round;
    for (auto& silent : flood) {
      if (silent->readable_within(0ms)) silent = std::make_unique<RawWsClient>(port);
    }
  }
}

// Silent connections that hold every place and are opened again the moment the server
// closes one keep no browser out, however few the places: a newcomer takes the place of a
// connection that has sent nothing before that of one that has sent its upgrade or its
// token, so the browser, a few milliseconds into its sign-in, is never the one to go.
TEST_F(PeerSession, BrowsersSignInWhileSilentConnectionsRefillEveryPlace) {
  set_admission_caps({8, 4, 1});
  const std::uint16_t port = start();
  test::SilentFlood flood(port, 64);
  ASSERT_TRUE(test::eventually([&] { return flood.reopened() >= 64; }));
  int signed_in = 0;
  for (int i = 0; i < 30; ++i) {
    RawWsClient browser(port);
    if (browser_signs_in(browser)) ++signed_in;
  }
  EXPECT_GE(signed_in, 29);
}

// Peers that only pretend to sign in, opened again the moment the server closes one, keep
// no browser out however few the places, even one whose token comes a round trip after its
// upgrade: one that sends anything but its token is closed at once, and one that stalls at
// a stage (upgraded and silent, its request trickled a byte a second) gives its place up to
// one that moves, while the connections behind them wait their turn in the listener's queue.
TEST_F(PeerSession, BrowsersSignInWhilePeersThatOnlyPretendRefillEveryPlace) {
  static constexpr std::chrono::milliseconds kRoundTrip{50};
  for (const test::Pretence pretence : {test::Pretence::text_not_json, test::Pretence::auth_without_token,
                                        test::Pretence::silent_after_upgrade, test::Pretence::trickled_request}) {
    SCOPED_TRACE(test::pretence_name(pretence));
    set_admission_caps({8, 4, 1});
    const std::uint16_t port = start();
    {
      test::PretenderFlood flood(port, 8, pretence, false);
      ASSERT_TRUE(test::eventually([&] { return flood.reopened() >= 8; }));
      int signed_in = 0;
      for (int i = 0; i < 30; ++i) {
        RawWsClient browser(port);
        if (browser_signs_in(browser, kRoundTrip)) ++signed_in;
      }
      EXPECT_GE(signed_in, 29);
    }
    stop_device_ws();
  }
}

// Upgraded peers that stay silent, from a process of their own, hold every place and are
// opened again the moment the server closes one; browsers a 900 ms round trip away still
// sign in: each keeps its place while the answer to its upgrade travels to it and its token
// comes back, longer than a peer may take within a step.
TEST_F(PeerSession, BrowsersFarAwaySignInWhileUpgradedPeersRefillEveryPlace) {
  set_admission_caps({8, 4, 1});
  const std::uint16_t port = start();
  test::FloodProcess flood(port, 8, test::Pretence::silent_after_upgrade, false);
  ASSERT_TRUE(flood.at_work());
  test::DelayRelay far(port, 900ms);
  std::vector<std::future<bool>> browsers;
  for (int i = 0; i < 3; ++i) {
    browsers.push_back(std::async(std::launch::async, [&] {
      RawWsClient browser(far.port());
      return browser_signs_in(browser);
    }));
  }
  for (auto& browser : browsers) EXPECT_TRUE(browser.get());
}

// A gateway opens its connection before the browser's request comes through it. While
// peers that send an auth without a token, from a process of their own, are closed and
// come back at once, browsers whose request comes 200 ms after their connection sign in:
// a connection moves from the moment it is made until it has had time to send its first
// bytes.
TEST_F(PeerSession, BrowsersWhoseRequestFollowsTheirConnectionSignInWhilePeersAreRefusedAndComeBack) {
  set_admission_caps({8, 4, 1});
  const std::uint16_t port = start();
  test::FloodProcess flood(port, 16, test::Pretence::auth_without_token, false);
  ASSERT_TRUE(flood.at_work());
  int signed_in = 0;
  for (int i = 0; i < 10; ++i) {
    RawWsClient browser(port);
    std::this_thread::sleep_for(200ms);  // the request on its way through the gateway
    if (browser_signs_in(browser)) ++signed_in;
  }
  EXPECT_EQ(signed_in, 10);
}

TEST_F(PeerSession, TheServersOwnCloseEndsTheConnectionWithoutWaitingForTheReply) {
  DeviceWsTimings timings;
  timings.auth_window = 500ms;
  timings.pump_grace = 120s;  // far longer than the test waits
  const std::uint16_t port = start(timings);
  RawWsClient peer(port);
  ASSERT_EQ(peer.upgrade(), 101);
  ASSERT_EQ(peer.read_frame(10s).frame.opcode, text_frame);
  const auto close = peer.read_frame(10s);
  ASSERT_EQ(close.outcome, FrameOutcome::frame);
  ASSERT_EQ(close.frame.opcode, close_frame);
  // The peer never answers the close; the server ends the connection by itself.
  std::string after;
  EXPECT_TRUE(peer.wait_ended(20s, &after));
  EXPECT_EQ(after, "");
}

TEST_F(PeerSession, TheUpgradeAnswerNamesNoServerSoftware) {
  const std::uint16_t port = start(patient());
  RawWsClient peer(port);
  ASSERT_EQ(peer.upgrade(), 101);
  const std::string head = peer.upgrade_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  std::string lower = head;
  for (char& letter : lower) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  // No Server field, or one without a value.
  if (const auto server = lower.find("\r\nserver:"); server != std::string::npos) {
    const auto end = lower.find("\r\n", server + 2);
    EXPECT_EQ(lower.substr(server + 9, end - server - 9).find_first_not_of(' '), std::string::npos) << head;
  }
  EXPECT_EQ(lower.find("beast"), std::string::npos) << head;
  EXPECT_NE(lower.find("\r\nsec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo="), std::string::npos) << head;
}

TEST_F(PeerSession, MessagesUpTo64KiBAreDispatchedAndLongerOnesEndTheConnection) {
  const std::uint16_t port = start(patient());
  RawWsClient peer(port);
  ASSERT_TRUE(browser_signs_in(peer));
  peer.send_text(std::string(65'536, 'x'));
  const auto answer = peer.read_frame(5s);
  ASSERT_EQ(answer.outcome, FrameOutcome::frame);
  EXPECT_EQ(answer.frame.payload, R"({"message":"Invalid JSON","type":"error"})");

  peer.send_text(std::string(65'537, 'x'));
  ASSERT_TRUE(log.wait_for("[DeviceWs] read failed: ", test::long_wait));
  // Either the close the WebSocket layer sends for an over-long message, or none.
  const auto next = peer.read_frame(5s);
  if (next.outcome == FrameOutcome::frame) {
    EXPECT_EQ(next.frame.opcode, close_frame);
    EXPECT_EQ(next.frame.close_code(), 1009);
  }
  EXPECT_TRUE(peer.wait_ended(15s));
}

TEST_F(PeerSession, FirstPingComesAfterOnePeriodAndAPeerAnsweringNoneIsDroppedAtTheNextTick) {
  EXPECT_EQ(DeviceWsTimings{}.ping_period, 30s);
  // The rule at a tenth of the program's period.
  DeviceWsTimings timings = patient();
  timings.ping_period = 3s;
  const std::uint16_t port = start(timings);
  RawWsClient peer(port);
  ASSERT_EQ(peer.upgrade(), 101);
  const auto upgraded = Clock::now();
  const auto ping = peer.read_frame(10s);
  ASSERT_EQ(ping.outcome, FrameOutcome::frame);
  EXPECT_EQ(ping.frame.opcode, ping_frame);
  // The keep-alive is a probe as well: its payload is the probe's number, which a peer that
  // answers only the latest of several pings echoes.
  EXPECT_FALSE(ping.frame.payload.empty());
  EXPECT_EQ(ping.frame.payload.find_first_not_of("0123456789"), std::string::npos) << ping.frame.payload;
  const auto first_ping = Clock::now() - upgraded;
  EXPECT_GE(first_ping, 2'950ms);
  EXPECT_LT(first_ping, 5s);
  std::string after;
  ASSERT_TRUE(peer.wait_ended(10s, &after));
  EXPECT_GE(Clock::now() - upgraded, 5'900ms);
  EXPECT_EQ(after, "");  // dropped without a close frame
  EXPECT_EQ(log.count("[DeviceWs] terminating a peer that missed a ping round"), 1u);
}

TEST_F(PeerSession, AnyPongKeepsAPeerAliveAndBinaryMessagesAndPingsChangeNothing) {
  DeviceWsTimings timings = patient();
  timings.ping_period = 300ms;
  const std::uint16_t port = start(timings);
  RawWsClient peer(port);
  ASSERT_EQ(peer.upgrade(), 101);
  // Signed in (before that, a binary message would end the connection).
  peer.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer.token("browser")}}.dump());
  // Each ping is answered by a pong that does not echo it; five rounds pass.
  for (int round = 0; round < 5;) {
    const auto frame = peer.read_frame(5s);
    ASSERT_EQ(frame.outcome, FrameOutcome::frame);
    if (frame.frame.opcode == text_frame) {
      EXPECT_EQ(frame.frame.payload, R"({"type":"auth-ok"})");
      continue;
    }
    ASSERT_EQ(frame.frame.opcode, ping_frame);
    peer.send_frame(pong_frame, "unasked");
    ++round;
  }
  peer.send_frame(binary_frame, "not for dispatch");
  peer.send_frame(ping_frame, "are you there");
  for (;;) {
    const auto frame = peer.read_frame(5s);
    ASSERT_EQ(frame.outcome, FrameOutcome::frame);
    if (frame.frame.opcode == ping_frame) {
      peer.send_frame(pong_frame, "");
      continue;
    }
    EXPECT_EQ(frame.frame.opcode, pong_frame);
    EXPECT_EQ(frame.frame.payload, "are you there");
    break;
  }
  peer.send_text("{");
  for (;;) {
    const auto frame = peer.read_frame(5s);
    ASSERT_EQ(frame.outcome, FrameOutcome::frame);
    if (frame.frame.opcode == ping_frame) {
      peer.send_frame(pong_frame, "");
      continue;
    }
    EXPECT_EQ(frame.frame.payload, R"({"message":"Invalid JSON","type":"error"})");
    break;
  }
  EXPECT_EQ(log.count("terminating"), 0u);
  EXPECT_EQ(log.count("read failed"), 0u);
}

TEST_F(PeerSession, PeerIdsCountUpgradesAcrossRestartsOnly) {
  std::uint16_t port = start(patient());
  const std::uint64_t first = peek_next_peer_id();
  EXPECT_GE(first, 1u);
  std::vector<std::unique_ptr<RawWsClient>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawWsClient>(port));
    ASSERT_EQ(peers.back()->upgrade(), 101);
    ASSERT_TRUE(test::eventually([&] { return peek_next_peer_id() == first + i + 1; }));
  }
  (void)test::curl_get(port);  // refused: takes no id
  ASSERT_TRUE(log.wait_for("upgrade failed", test::long_wait));
  EXPECT_EQ(peek_next_peer_id(), first + 3);
  stop_device_ws();
  peers.clear();
  port = start(patient());
  RawWsClient again(port);
  ASSERT_EQ(again.upgrade(), 101);
  EXPECT_TRUE(test::eventually([&] { return peek_next_peer_id() == first + 4; }));
}

// Before it has signed in a peer may send one thing, a well-formed "auth"; whatever else
// it sends gets its error and then a close, and the connection ends.
TEST_F(PeerSession, PeerThatNeverAuthenticatesIsRefusedByTheDispatch) {
  const std::uint16_t port = start(patient());
  struct Case {
    std::string sent;
    std::string answer;
    std::string close_reason;
    std::uint8_t opcode = text_frame;
  };
  const std::vector<Case> cases = {
      {"{", R"({"message":"Invalid JSON","type":"error"})", "not authenticated"},
      {R"({"type":"auth"})", R"({"message":"auth requires token","type":"error"})", "not authenticated"},
      {R"({"type":"auth","token":5})", R"({"message":"auth requires token","type":"error"})", "not authenticated"},
      {R"({"type":"auth","token":"a","token":"b"})",
       R"({"message":"The message names the field \"token\" more than once.","type":"error"})", "not authenticated"},
      {R"({"type":"rcon","serverId":"a","command":"list"})", R"({"message":"Not authenticated","type":"error"})",
       "not authenticated"},
      {R"([])", R"({"message":"Not authenticated","type":"error"})", "not authenticated"},
      {R"({"type":"auth","token":"x.y.z"})", R"({"message":"Invalid token","type":"error"})", "invalid token"},
      {R"({"type":"auth","token":"x.y.z"})", R"({"message":"Not authenticated","type":"error"})", "not authenticated",
       binary_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    RawWsClient peer(port);
    ASSERT_EQ(peer.upgrade(), 101);
    peer.send_frame(c.opcode, c.sent);
    const auto answer = peer.read_frame(5s);
    ASSERT_EQ(answer.outcome, FrameOutcome::frame);
    EXPECT_EQ(answer.frame.payload, c.answer);
    const auto close = peer.read_frame(5s);
    ASSERT_EQ(close.outcome, FrameOutcome::frame);
    EXPECT_EQ(close.frame.opcode, close_frame);
    EXPECT_EQ(close.frame.close_code(), 4001);
    EXPECT_EQ(close.frame.close_reason(), c.close_reason);
    // The server ends the connection without waiting for the peer's reply to its close.
    std::string after;
    EXPECT_TRUE(peer.wait_ended(10s, &after));
    EXPECT_EQ(after, "");
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
