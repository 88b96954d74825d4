#include "supervisor/device_ws/connection/public_connection.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/admission/caps.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/child_lines.hpp"
#include "support/delay_relay.hpp"
#include "support/device_ws/authority.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/device_ws/log.hpp"
#include "support/device_ws/peer.hpp"
#include "support/flood_process.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/live_heap.hpp"
#include "support/pretender_flood.hpp"
#include "support/raw_ws_client.hpp"
#include "support/silent_flood.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(group >> 18) & 63]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[group & 63] : '=');
  }
  return out;
}

// What one probe saw: TLS came up (with which leaf), and the upgrade's status.
struct ProbeSeen {
  bool secure = false;
  std::string leaf;  // base64 DER
  int upgrade = 0;
  std::vector<std::string> texts;
};

ProbeSeen seen(const std::vector<nlohmann::json>& events) {
  ProbeSeen result;
  for (const auto& event : events) {
    if (event["event"] == "secure") {
      result.secure = true;
      result.leaf = event["leaf"];
    } else if (event["event"] == "upgrade") {
      result.upgrade = event["status"];
    } else if (event["event"] == "frame" && event["opcode"] == 1) {
      result.texts.push_back(event["text"]);
    }
  }
  return result;
}

// A device-TLS server serving a stored certificate.
class PublicConnection : public ::testing::Test {
 protected:
  PublicConnection() {
    keys.route("/jwks", [this](const test::FixtureRequest&) {
      return test::FixtureReply::text(200, nlohmann::json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
    });
  }

  void TearDown() override {
    stop_device_ws();
    set_device_ws_timings({});
    set_admission_caps({});
    use_certificate_order({});
  }

  StartedPorts start(bool proxy_header, const DeviceWsTimings& timings = {}) {
    set_device_ws_timings(timings);
    test::write_store(store.path(), certificate, 86'400);
    DeviceSocketConfig config;
    config.hostname = "device.test";
    config.storage_dir = store.path();
    config.challenge_port = 9;
    config.proxy_header = proxy_header;
    config.jwks_url = keys.url("/jwks");
    auto ports = start_device_ws(config);
    EXPECT_TRUE(ports.has_value()) << ports.error();
    EXPECT_TRUE(log.wait_for("serving TLS for device.test", 10s));
    return ports.value_or(StartedPorts{});
  }

  // A browser behind the gateway: PROXY line, TLS, upgrade and token, the token coming
  // `round_trip` after the upgrade when it is far away, and the PROXY line `first_bytes`
  // after the connection; true once the server said it was signed in.
  bool browser_signs_in(std::uint16_t port, std::chrono::milliseconds round_trip = {},
                        std::chrono::milliseconds first_bytes = {}) {
    try {
      test::RawWsClient browser(port);
      std::this_thread::sleep_for(first_bytes);
      browser.send_bytes("PROXY TCP4 198.51.100.20 10.0.0.1 50000 8443\r\n");
      if (!browser.start_tls() || browser.upgrade() != 101) return false;
      // The answer to the upgrade reaches the browser, and its token the device, over the
      // internet: the device waits for them, nothing here waits for the device.
      std::this_thread::sleep_for(round_trip);
      browser.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer.token("browser")}}.dump());
      const auto answer = browser.read_frame(test::long_wait);
      return answer.outcome == test::FrameOutcome::frame && answer.frame.payload == R"({"type":"auth-ok"})";
    } catch (const std::exception&) {
      return false;
    }
  }

  test::TempDir store;
  test::TestCertificate certificate = test::make_test_certificate("device.test");
  test::DeviceWsLogCapture log;
  test::JwtIssuer issuer{"k1"};
  test::HttpFixture keys;
};

TEST_F(PublicConnection, WithoutProxyHeadersTlsStartsAtTheFirstByte) {
  const auto ports = start(false);
  const auto plain = seen(test::run_tls_probe(ports.tls_port, ""));
  EXPECT_TRUE(plain.secure);
  EXPECT_EQ(plain.leaf, base64(test::first_certificate_der(certificate.chain_pem)));
  EXPECT_EQ(plain.upgrade, 101);

  const auto with_header = seen(test::run_tls_probe(ports.tls_port, "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n"));
  EXPECT_FALSE(with_header.secure);
  EXPECT_TRUE(log.wait_for("[DeviceWs] connection refused: the TLS handshake failed: ", test::long_wait));
  EXPECT_EQ(log.count("stripped"), 0u);
}

TEST_F(PublicConnection, WithProxyHeadersAnyHeaderLineUpTo108BytesIsRemoved) {
  const auto ports = start(true);
  struct Case {
    std::string name;
    std::string prefix;
    bool works;
    std::optional<std::string> stripped;
  };
  const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  const std::vector<Case> cases = {
      {"version 1 line", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", true, "PROXY TCP4 1.2.3.4 5.6.7.8 1 2"},
      {"anything after PROXY", "PROXY UNKNOWN or whatever\r\n", true, "PROXY UNKNOWN or whatever"},
      {"TLS at once", "", true, std::nullopt},
      {"CR LF ending at byte 108", "PROXY " + std::string(100, 'a') + "\r\n", true, "PROXY " + std::string(100, 'a')},
      {"CR LF ending at byte 109", "PROXY " + std::string(101, 'b') + "\r\n", false, std::nullopt},
      {"version 2 signature", v2_signature, false, std::nullopt},
      {"PROXYX", "PROXYX TCP4\r\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const auto result = seen(test::run_tls_probe(ports.tls_port, c.prefix));
    EXPECT_EQ(result.secure, c.works);
    if (c.works) {
      EXPECT_EQ(result.upgrade, 101);
    } else {
      EXPECT_TRUE(log.wait_for("[DeviceWs] connection refused: the TLS handshake failed: ", test::long_wait));
    }
    EXPECT_EQ(log.matching("stripped"),
              c.stripped ? std::vector<std::string>{"[DeviceWs] stripped " + *c.stripped} : std::vector<std::string>{});
  }
}

TEST_F(PublicConnection, APeerThatClosesMidHeaderOrSaysNothingIsRefused) {
  const auto ports = start(true);
  {
    test::RawWsClient client(ports.tls_port);
    client.send_bytes("PROX");
  }
  EXPECT_TRUE(log.wait_for("[DeviceWs] connection refused: the peer closed mid-header: ", test::long_wait));
  test::RawWsClient silent(ports.tls_port);
  const auto connected = Clock::now();
  std::string received;
  EXPECT_TRUE(silent.wait_ended(10s, &received));
  EXPECT_GE(Clock::now() - connected, 4'500ms);
  EXPECT_EQ(received, "");
  EXPECT_TRUE(log.wait_for("[DeviceWs] connection refused: the handshake took too long", test::long_wait));
}

TEST_F(PublicConnection, WaitingPeersOfBothListenersShareTheirPlaces) {
  DeviceWsTimings timings;
  timings.auth_window = 120s;
  const auto ports = start(false, timings);
  std::vector<std::unique_ptr<test::RawWsClient>> waiting;
  for (int i = 0; i < 128; ++i) {
    waiting.push_back(std::make_unique<test::RawWsClient>(ports.local_port));
    ASSERT_EQ(waiting.back()->upgrade(), 101) << i;
  }
  // A public connection takes the place of a loopback one that stalled: the oldest, unless
  // the machine was slow to answer it (each may take twice its own round trip more).
  const auto admitted = seen(test::run_tls_probe(ports.tls_port, ""));
  EXPECT_TRUE(admitted.secure);
  EXPECT_EQ(admitted.upgrade, 101);
  EXPECT_TRUE(log.wait_for("[DeviceWs] local connection refused: too many connections waiting to authenticate",
                           test::long_wait));
  std::size_t told = 0;
  ASSERT_TRUE(test::eventually([&] {
    told = static_cast<std::size_t>(
        std::count_if(waiting.begin(), waiting.end(), [](const auto& peer) { return peer->readable_within(0ms); }));
    return told > 0;
  }));
  EXPECT_EQ(told, 1u);
  const auto displaced =
      std::find_if(waiting.begin(), waiting.end(), [](const auto& peer) { return peer->readable_within(0ms); });
  ASSERT_NE(displaced, waiting.end());
  const auto close = (*displaced)->read_frame(5s);
  ASSERT_EQ(close.outcome, test::FrameOutcome::frame);
  EXPECT_EQ(close.frame.close_code(), 4001);
  EXPECT_EQ(close.frame.close_reason(), "too many connections waiting to authenticate");
}

// A TLS peer behind the PROXY line `line`, upgraded; null when it did not get so far.
std::unique_ptr<test::RawWsClient> upgraded_behind_proxy(std::uint16_t port, const std::string& line) {
  auto peer = std::make_unique<test::RawWsClient>(port);
  peer->send_bytes(line);
  if (!peer->start_tls() || peer->upgrade() != 101) return nullptr;
  return peer;
}

TEST_F(PublicConnection, OneSourceNamedByProxyLinesHoldsAtMostSixteenWaitingPlaces) {
  DeviceWsTimings timings;
  timings.auth_window = 120s;
  const auto ports = start(true, timings);
  std::vector<std::unique_ptr<test::RawWsClient>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(
        upgraded_behind_proxy(ports.tls_port, fmt::format("PROXY TCP4 203.0.113.7 10.0.0.1 {} 8443\r\n", 40000 + i)));
    ASSERT_NE(crowd.back(), nullptr) << i;
  }
  // Its four oldest made room for its newest; the others from it wait on.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i < 4) {
      const auto close = crowd[i]->read_frame(5s);
      ASSERT_EQ(close.outcome, test::FrameOutcome::frame);
      EXPECT_EQ(close.frame.close_reason(), "too many connections waiting to authenticate");
      EXPECT_TRUE(crowd[i]->wait_ended(5s));
    } else {
      EXPECT_FALSE(crowd[i]->readable_within(0ms));
    }
  }
  EXPECT_TRUE(log.wait_for("[DeviceWs] connection refused: too many connections waiting to authenticate", 5s, 4));
  // Other sources, and lines that name none, take no place of that source's.
  auto other = upgraded_behind_proxy(ports.tls_port, "PROXY TCP4 203.0.113.8 10.0.0.1 40000 8443\r\n");
  auto unnamed = upgraded_behind_proxy(ports.tls_port, "PROXY UNKNOWN\r\n");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(unnamed, nullptr);
  for (int i = 4; i < 20; ++i) EXPECT_FALSE(crowd[i]->readable_within(0ms)) << i;
  EXPECT_EQ(log.count("too many connections waiting to authenticate"), 4u);
}

TEST_F(PublicConnection, At256ConnectionsInTheirHandshakeTheOldestMakesRoomForTheNext) {
  DeviceWsTimings timings;
  timings.public_handshake_limit = 120s;
  timings.auth_window = 120s;
  const auto ports = start(false, timings);
  // Connections that never start TLS, more than there are places.
  std::vector<std::unique_ptr<test::RawWsClient>> silent;
  for (int i = 0; i < 264; ++i) silent.push_back(std::make_unique<test::RawWsClient>(ports.tls_port));
  EXPECT_TRUE(log.wait_for("[DeviceWs] connection refused: too many connections in their TLS handshake", 10s, 8));
  // A browser still gets through, taking one more place.
  test::RawWsClient browser(ports.tls_port);
  ASSERT_TRUE(browser.start_tls());
  EXPECT_EQ(browser.upgrade(), 101);
  EXPECT_TRUE(log.wait_for("too many connections in their TLS handshake", 10s, 9));
  std::size_t ended = 0;
  for (auto& connection : silent) {
    std::string received;
    if (connection->readable_within(0ms) && connection->wait_ended(5s, &received)) {
      ++ended;
      EXPECT_EQ(received, "");
    }
  }
  EXPECT_EQ(ended, 9u);
  EXPECT_EQ(log.count("too many connections in their TLS handshake"), 9u);
}

// Connections that never start TLS, holding every place of the handshake stage and opened
// again the moment the server closes one, keep no browser out: a newcomer takes the place
// of one that has sent nothing before that of one that has begun its handshake.
TEST_F(PublicConnection, BrowsersSignInWhileSilentConnectionsRefillEveryHandshakePlace) {
  set_admission_caps({8, 4, 1});
  const auto ports = start(true);
  test::SilentFlood flood(ports.tls_port, 64);
  ASSERT_TRUE(test::eventually([&] { return flood.reopened() >= 64; }));
  int signed_in = 0;
  for (int i = 0; i < 30; ++i) {
    if (browser_signs_in(ports.tls_port)) ++signed_in;
  }
  EXPECT_GE(signed_in, 29);
}

// Peers that only pretend, on the TLS port and without PROXY lines of their own (as many
// sources would come), opened again the moment the server closes one, keep no browser out
// however few the places, even one whose token comes a round trip after its upgrade: one
// that stalls in its handshake (a TLS hello, then silence; a PROXY line trickled a byte a
// second) or after it (upgraded and silent) gives its place up to one that moves, and one
// that sends anything but its token is closed at once.
TEST_F(PublicConnection, BrowsersSignInWhilePeersThatOnlyPretendRefillEveryPlace) {
  static constexpr std::chrono::milliseconds kRoundTrip{50};
  for (const test::Pretence pretence : {test::Pretence::tls_hello_then_silence, test::Pretence::trickled_proxy_line,
                                        test::Pretence::text_not_json, test::Pretence::silent_after_upgrade}) {
    SCOPED_TRACE(test::pretence_name(pretence));
    set_admission_caps({8, 4, 1});
    log.clear();
    const auto ports = start(true);
    {
      test::PretenderFlood flood(ports.tls_port, 16, pretence, true);
      ASSERT_TRUE(test::eventually([&] { return flood.reopened() >= 16; }));
      int signed_in = 0;
      for (int i = 0; i < 30; ++i) {
        if (browser_signs_in(ports.tls_port, kRoundTrip)) ++signed_in;
      }
      EXPECT_GE(signed_in, 29);
    }
    stop_device_ws();
  }
}

// Upgraded peers that stay silent, over TLS from a process of their own, hold every place
// and are opened again the moment the server closes one; browsers behind the gateway a
// 900 ms round trip away still sign in: each keeps its place while the server's TLS flight
// travels to it and its reply comes back, and again for its token after the answer to its
// upgrade, a round trip it has shown by then.
TEST_F(PublicConnection, BrowsersFarAwaySignInWhileUpgradedPeersRefillEveryPlace) {
  // The browsers come from one address, which may hold every place to sign in.
  set_admission_caps({8, 4, 4});
  const auto ports = start(true);
  test::FloodProcess flood(ports.tls_port, 16, test::Pretence::silent_after_upgrade, true);
  ASSERT_TRUE(flood.at_work());
  test::DelayRelay far(ports.tls_port, 900ms);
  std::vector<std::future<bool>> browsers;
  for (int i = 0; i < 3; ++i) {
    browsers.push_back(std::async(std::launch::async, [&] { return browser_signs_in(far.port()); }));
  }
  for (auto& browser : browsers) EXPECT_TRUE(browser.get());
}

// The gateway opens its connection before the browser's bytes come through it. While
// connections that never send a byte, from a process of their own, come back as soon as
// they are closed, browsers whose PROXY line comes 200 ms after their connection sign in.
TEST_F(PublicConnection, BrowsersWhoseBytesFollowTheirConnectionSignInWhileSilentConnectionsComeBack) {
  set_admission_caps({8, 4, 1});
  const auto ports = start(true);
  test::FloodProcess flood(ports.tls_port, 64);
  ASSERT_TRUE(flood.at_work());
  int signed_in = 0;
  for (int i = 0; i < 5; ++i) {
    if (browser_signs_in(ports.tls_port, {}, 200ms)) ++signed_in;
  }
  EXPECT_EQ(signed_in, 5);
}

// The live heap once it has stopped changing: sampled until two samples a moment apart
// differ by less than `steady` bytes.
std::size_t settled_live_heap(std::size_t steady) {
  std::size_t last = test::live_heap_bytes();
  const auto until = Clock::now() + test::long_wait;
  for (;;) {
    std::this_thread::sleep_for(200ms);
    const std::size_t now = test::live_heap_bytes();
    const std::size_t change = now > last ? now - last : last - now;
    if (change < steady || Clock::now() >= until) return now;
    last = now;
  }
}

// The places held now at one stage: by connections in their TLS handshake, or by those
// waiting to authenticate.
std::size_t places_held(bool signing_in) {
  const auto held = held_places_in_running_device_ws();
  if (!held) return 0;
  return signing_in ? held->waiting_to_authenticate : held->tls_handshakes;
}

// What a connection that has not signed in holds while it waits on its peer, in live heap
// bytes per place as the allocator counts them (the sanitizer's allocator keeps that count
// too, while the resident size depends on what an allocator keeps for later). A buffer of a
// TLS record's size is 17 KiB. One that has sent the first byte of its hello (or of its
// upgrade request) and nothing more has no TLS state yet; one in the middle of its handshake
// has OpenSSL's handshake state (about 44 KiB, its own message buffers among it), and one
// upgraded over TLS its session's; none holds a record buffer while no record is under way.
// The sanitizer's count also moves with what the server allocates and frees meanwhile (its
// timers, the samples' own pauses), by up to a few KiB a place over a hundred places: the
// bounds leave room for that and stay short of one more record buffer.
TEST_F(PublicConnection, AConnectionWaitingOnItsPeerHoldsNoBufferItsStepDoesNotNeed) {
  static constexpr std::size_t kConnections = 100;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<test::FloodProcess>(std::uint16_t port)> flood;
    bool tls;                // at the TLS port, else the local one
    bool signing_in;         // its place is among those waiting to authenticate
    std::size_t most_bytes;  // a place may hold
  };
  const auto first_byte = [](std::uint16_t port) {
    return std::make_unique<test::FloodProcess>(port, kConnections, test::FirstTlsByte{});
  };
  const auto pretending = [](test::Pretence pretence) {
    return [pretence](std::uint16_t port) {
      return std::make_unique<test::FloodProcess>(port, kConnections, pretence, true);
    };
  };
  const std::vector<Case> cases = {
      {"the first byte of a TLS hello", first_byte, true, false, 12 * 1024},
      {"a TLS hello, then silence", pretending(test::Pretence::tls_hello_then_silence), true, false, 64 * 1024},
      {"upgraded over TLS, then silence", pretending(test::Pretence::silent_after_upgrade), true, true, 40 * 1024},
      {"the first byte of an upgrade request", first_byte, false, true, 16 * 1024},
  };
  // Nobody is cut short or displaced while the places are counted.
  DeviceWsTimings timings;
  timings.public_handshake_limit = 600s;
  timings.upgrade_limit = 600s;
  timings.auth_window = 600s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_admission_caps({2 * kConnections, 2 * kConnections, 0});
    const auto ports = start(true, timings);
    // What every connection shares (the library's tables, the runtime's pools) is made first.
    ASSERT_TRUE(browser_signs_in(ports.tls_port));
    const std::size_t before = settled_live_heap(kConnections * 256);
    {
      const auto flood = c.flood(c.tls ? ports.tls_port : ports.local_port);
      ASSERT_TRUE(test::eventually([&] { return places_held(c.signing_in) == kConnections; }));
      const std::size_t during = settled_live_heap(kConnections * 256);
      const std::size_t per_place = during > before ? (during - before) / kConnections : 0;
      EXPECT_LE(per_place, c.most_bytes) << per_place << " bytes a place";
    }
    stop_device_ws();
  }
}

// Once the places a flood held have emptied, the server gives the memory it freed back to
// the system: an allocator keeps what was freed for later, and a host that survived a flood
// would keep its peak for good. A few browsers never cost that work. (What is told is
// checked here: the sanitizer's allocator keeps memory of its own whatever is asked of it,
// so the memory given back is measured by the flood bench, on a plain build.)
TEST_F(PublicConnection, TheMemoryAFloodHeldIsGivenBackOnceItsPlacesEmpty) {
  static constexpr std::string_view kGivenBack = "their memory is given back";
  DeviceWsTimings timings;
  timings.public_handshake_limit = 600s;
  const auto ports = start(true, timings);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(browser_signs_in(ports.tls_port));
  {
    test::FloodProcess flood(ports.tls_port, 100, test::FirstTlsByte{});
    ASSERT_TRUE(test::eventually([] { return places_held(false) == 100; }));
    EXPECT_EQ(log.count(kGivenBack), 0u);
  }
  // The flood's connections have closed: their places empty.
  EXPECT_TRUE(log.wait_for(kGivenBack, test::long_wait));
  EXPECT_EQ(places_held(false), 0u);
}

TEST_F(PublicConnection, ATlsPeerGetsAnAnswerWithoutServerSoftwareAndNoWaitAfterTheClose) {
  DeviceWsTimings timings;
  timings.auth_window = 500ms;
  timings.pump_grace = 120s;
  const auto ports = start(false, timings);
  test::RawWsClient peer(ports.tls_port);
  ASSERT_TRUE(peer.start_tls());
  ASSERT_EQ(peer.upgrade(), 101);
  EXPECT_EQ(peer.upgrade_head().find("Beast"), std::string::npos) << peer.upgrade_head();
  EXPECT_EQ(peer.read_frame(10s).frame.payload, R"({"message":"Authentication timed out","type":"error"})");
  const auto close = peer.read_frame(10s);
  ASSERT_EQ(close.outcome, test::FrameOutcome::frame);
  EXPECT_EQ(close.frame.close_reason(), "auth timeout");
  EXPECT_TRUE(peer.wait_ended(20s));
}

TEST_F(PublicConnection, ANewCertificateReachesNewConnectionsOnly) {
  // The stored certificate turns due three seconds after the start (its age runs on the
  // real clock, so the schedule is not shortened); the authority then issues another.
  DeviceWsTimings timings;
  timings.auth_window = 120s;
  set_device_ws_timings(timings);
  const auto renewed = test::make_test_certificate("device.test");
  auto authority = std::make_shared<test::FakeAuthority>();
  authority->script({test::AuthorityReply{renewed, "", false}});
  test::order_from(authority);
  test::write_store(store.path(), certificate, 5'184'000 - 3);
  DeviceSocketConfig config;
  config.hostname = "device.test";
  config.storage_dir = store.path();
  config.challenge_port = 9;
  auto ports = start_device_ws(config);
  ASSERT_TRUE(ports.has_value());
  ASSERT_TRUE(log.wait_for("serving TLS for device.test", 10s));
  // Opened with the first certificate, and still talking after the second is installed.
  auto held = std::async(std::launch::async, [&] { return seen(test::run_tls_probe(ports->tls_port, "", 8'000)); });
  ASSERT_TRUE(log.wait_for("the stored certificate is due for renewal", 20s));
  ASSERT_TRUE(log.wait_for("serving TLS for device.test", 20s, 2));
  const auto fresh = seen(test::run_tls_probe(ports->tls_port, ""));
  EXPECT_EQ(fresh.leaf, base64(test::first_certificate_der(renewed.chain_pem)));
  const auto old = held.get();
  EXPECT_EQ(old.leaf, base64(test::first_certificate_der(certificate.chain_pem)));
  EXPECT_EQ(old.upgrade, 101);
  EXPECT_EQ(old.texts, std::vector<std::string>{R"({"message":"Invalid JSON","type":"error"})"});
}

// TLS 1.2 comes about only with ECDHE key exchange and an AEAD cipher (AES-GCM or
// ChaCha20-Poly1305), picked in the server's order whatever the client lists first, for an
// RSA key and an ECDSA one alike; TLS 1.3 is as the library has it, the client's order
// among its suites. openssl's own client offers the suites.
TEST_F(PublicConnection, TlsIsAgreedOnlyWithForwardSecretAeadSuitesInTheServersOrder) {
  struct Case {
    std::string version;  // s_client's flag
    std::string offered;  // the suites the client lists, in its order; empty: its defaults
    std::string agreed;   // empty: refused
  };
  struct KeyCases {
    test::TestKeyForm form;
    std::vector<Case> cases;
  };
  const std::vector<KeyCases> keys = {
      {test::TestKeyForm::rsa_pkcs1,
       {
           {"-tls1_2", "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
           {"-tls1_2", "AES128-SHA", ""},
           {"-tls1_2", "AES256-GCM-SHA384", ""},
           {"-tls1_2", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", ""},
           {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384",
            "ECDHE-RSA-AES256-GCM-SHA384"},
           {"-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
           {"-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
           {"-tls1_2", "", "ECDHE-RSA-AES256-GCM-SHA384"},
           {"-tls1_3", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"},
       }},
      {test::TestKeyForm::ec_pkcs8,
       {
           {"-tls1_2", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
            "ECDHE-ECDSA-AES256-GCM-SHA384"},
           {"-tls1_2", "ECDHE-ECDSA-AES256-SHA", ""},
           {"-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
           {"-tls1_2", "", "ECDHE-ECDSA-AES256-GCM-SHA384"},
           {"-tls1_3", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"},
       }},
  };
  for (const KeyCases& key : keys) {
    SCOPED_TRACE(static_cast<int>(key.form));
    certificate = test::make_test_certificate("device.test", key.form);
    const auto ports = start(false);
    for (const Case& c : key.cases) {
      SCOPED_TRACE(c.version + " " + c.offered);
      std::vector<std::string> offer;
      if (!c.offered.empty()) offer = {c.version == "-tls1_3" ? "-ciphersuites" : "-cipher", c.offered};
      const auto probe = test::probe_tls(ports.tls_port, c.version, offer);
      EXPECT_EQ(probe.cipher, c.agreed) << probe.output;
      if (!c.agreed.empty()) {
        EXPECT_EQ(probe.protocol, c.version == "-tls1_3" ? "TLSv1.3" : "TLSv1.2");
      }
    }
    stop_device_ws();
  }
}

// After the close frames of a TLS connection come, in this order, TLS's own close (the
// close_notify) and the end of the TCP stream; a peer that ends TLS the same way gets
// nothing more. `peer` has read the last close frame.
void expect_tls_close_then_end(test::RawWsClient& peer) {
  std::string after;
  EXPECT_TRUE(peer.wait_ended(test::long_wait, &after));
  EXPECT_EQ(after, "");
  EXPECT_TRUE(peer.tls_close_seen());
  EXPECT_TRUE(peer.wait_socket_end(test::long_wait));
}

// Nothing but the close ends these sessions soon: no sign-in limit, no ping, no time for a
// pump to finish that a reader the server waits on could use up.
DeviceWsTimings patient_timings() {
  DeviceWsTimings timings;
  timings.auth_window = 600s;
  timings.ping_period = 600s;
  timings.pump_grace = 600s;
  timings.pump_limit = 600s;
  return timings;
}

// A browser's close frame is answered, then TLS closes and the server's side of the
// connection ends: the peer is let go at once, without waiting for the browser's own
// close_notify, which a browser may withhold for a minute. The same for a browser near and
// one far away.
TEST_F(PublicConnection, ABrowsersCloseIsAnsweredThenTlsClosesAndItsConnectionIsFreedAtOnce) {
  const auto ports = start(false, patient_timings());
  struct Case {
    std::string name;
    std::chrono::milliseconds round_trip;
  };
  for (const Case& c : {Case{"near", 0ms}, Case{"far away", 400ms}}) {
    SCOPED_TRACE(c.name);
    std::optional<test::DelayRelay> far;
    if (c.round_trip > 0ms) far.emplace(ports.tls_port, c.round_trip);
    test::RawWsClient browser(far ? far->port() : ports.tls_port);
    ASSERT_TRUE(browser.start_tls());
    ASSERT_EQ(browser.upgrade(), 101);
    ASSERT_TRUE(test::eventually([] { return places_held(true) == 1; }));
    browser.send_frame(8, std::string("\x03\xe8", 2) + "bye");
    const auto reply = browser.read_frame(test::long_wait);
    ASSERT_EQ(reply.outcome, test::FrameOutcome::frame);
    EXPECT_EQ(reply.frame.opcode, 8);
    EXPECT_EQ(reply.frame.close_code(), 1000);
    expect_tls_close_then_end(browser);
    // The session has ended and given its place back, and its socket is closed.
    EXPECT_TRUE(test::eventually([] { return places_held(true) == 0; }));
    if (!far) {
      EXPECT_TRUE(browser.reset_by_closed_server(test::long_wait));
    }
  }
}

// When the server ends a TLS session itself, its error and close frame go out whole, then
// TLS's close_notify, then the end of the TCP stream; to a browser far away too.
TEST_F(PublicConnection, TheServersOwnCloseIsFollowedByTlsClose) {
  struct Case {
    std::string name;
    std::chrono::milliseconds auth_window;
    std::optional<test::WsFrame> sent;
    std::string error;
    std::string reason;
    std::chrono::milliseconds round_trip{};
  };
  const test::WsFrame token{1, true, R"({"type":"auth","token":"x.y.z"})"};
  const std::vector<Case> cases = {
      {"the sign-in limit", 500ms, std::nullopt, "Authentication timed out", "auth timeout"},
      {"a refused token", 600s, token, "Invalid token", "invalid token"},
      {"a refused token, far away", 600s, token, "Invalid token", "invalid token", 400ms},
      {"a message other than a token first", 600s, test::WsFrame{2, true, "?"}, "Not authenticated",
       "not authenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWsTimings timings = patient_timings();
    timings.auth_window = c.auth_window;
    const auto ports = start(false, timings);
    std::optional<test::DelayRelay> far;
    if (c.round_trip > 0ms) far.emplace(ports.tls_port, c.round_trip);
    test::RawWsClient peer(far ? far->port() : ports.tls_port);
    ASSERT_TRUE(peer.start_tls());
    ASSERT_EQ(peer.upgrade(), 101);
    if (c.sent) peer.send_frame(c.sent->opcode, c.sent->payload);
    const auto error = peer.read_frame(test::long_wait);
    ASSERT_EQ(error.outcome, test::FrameOutcome::frame);
    EXPECT_EQ(error.frame.payload, nlohmann::json({{"message", c.error}, {"type", "error"}}).dump());
    const auto close = peer.read_frame(test::long_wait);
    ASSERT_EQ(close.outcome, test::FrameOutcome::frame);
    EXPECT_EQ(close.frame.close_code(), 4001);
    EXPECT_EQ(close.frame.close_reason(), c.reason);
    expect_tls_close_then_end(peer);
    if (!far) {
      EXPECT_TRUE(peer.reset_by_closed_server(test::long_wait));
    }
    stop_device_ws();
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
