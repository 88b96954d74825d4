#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "core/reporting/scrub.hpp"
#include "supervisor/device_ws/peer_senders.hpp"
#include "support/device_ws_log.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using nlohmann::json;

// One peer's record with a real outbox, on a scheduler the test runs by hand.
struct FanOutPeer {
  boost::asio::io_context io;
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  PeerOutbox outbox = make_peer_outbox(boost::asio::make_strand(io));
  PeerState peer;

  explicit FanOutPeer(bool relay_chat = true) {
    DeviceSocketConfig config;
    config.console_backend = backend;
    config.relay_chat = relay_chat;
    peer.server = std::make_shared<DeviceWsShared>(config);
    peer.outbox = outbox.sender;
    peer.id = 7;
    peer.authenticated = true;
  }

  void follow(const std::string& server_id, std::uint64_t cursor = 0) {
    peer.subscriptions.insert(server_id);
    peer.cursors[server_id] = cursor;
  }

  // Takes every queued message out of the outbox.
  std::vector<OutgoingMessage> drain() {
    std::vector<OutgoingMessage> got;
    const std::size_t count = peer.outbox.queued();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (std::size_t i = 0; i < count; ++i) {
            auto message = co_await outbox.receiver.receive();
            if (!message) break;
            got.push_back(std::move(*message));
          }
        },
        boost::asio::detached);
    io.restart();
    io.run();
    return got;
  }

  std::vector<json> drain_json() {
    std::vector<json> frames;
    for (const auto& message : drain()) frames.push_back(json::parse(message.text));
    return frames;
  }
};

TEST(ConsoleFanOut, SendsWhatFitsBesideTheReserveAndOwesTheRest) {
  FanOutPeer t;
  t.backend->open("s");
  for (int i = 0; i < 600; ++i) t.backend->append("s", "line " + std::to_string(i));
  t.follow("s");

  fan_out_console(t.peer);
  auto frames = t.drain_json();
  ASSERT_EQ(frames.size(), 496u);
  EXPECT_EQ(frames.front()["line"], "line 0");
  EXPECT_EQ(frames.back()["line"], "line 495");
  EXPECT_EQ(frames.front()["serverId"], "s");
  EXPECT_EQ(frames.front()["type"], "log");
  EXPECT_TRUE(std::regex_match(frames.front()["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(frames.front().dump().find("{\"line\""), 0u);
  EXPECT_EQ(t.peer.cursors["s"], 496u);

  fan_out_console(t.peer);
  frames = t.drain_json();
  ASSERT_EQ(frames.size(), 104u);
  EXPECT_EQ(frames.back()["line"], "line 599");
  EXPECT_EQ(t.peer.cursors["s"], 600u);
  fan_out_console(t.peer);
  EXPECT_EQ(t.peer.outbox.queued(), 0u);
  EXPECT_FALSE(t.peer.closing);
}

TEST(ConsoleFanOut, SixteenFreeSlotsSendNothingAndKeepTheCursor) {
  FanOutPeer t;
  t.backend->open("s");
  t.backend->append("s", "waiting");
  t.follow("s");
  for (int i = 0; i < 496; ++i) ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::ping()), TrySend::sent);
  fan_out_console(t.peer);
  EXPECT_EQ(t.peer.outbox.queued(), 496u);
  EXPECT_EQ(t.peer.cursors["s"], 0u);
  (void)t.drain();
  (void)t.peer.outbox.try_send(OutgoingMessage::ping());
  fan_out_console(t.peer);
  EXPECT_EQ(t.peer.cursors["s"], 1u);
}

TEST(ConsoleFanOut, ServesServersInByteOrderAndDropsAPeerThatFellBehind) {
  test::DeviceWsLogCapture log;
  {
    FanOutPeer t;
    for (const char* id : {"b", "a"}) {
      t.backend->open(id);
      t.backend->append(id, std::string("from ") + id);
      t.follow(id);
    }
    fan_out_console(t.peer);
    const auto frames = t.drain_json();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["serverId"], "a");
    EXPECT_EQ(frames[1]["serverId"], "b");
  }
  struct Case {
    int printed;
    bool behind;
  };
  for (const Case c : {Case{2000, false}, Case{2001, true}}) {
    FanOutPeer t;
    t.backend->open("a");
    t.backend->open("b");
    t.follow("a");
    t.follow("b");
    for (int i = 0; i < c.printed; ++i) t.backend->append("a", "x");
    t.backend->append("b", "never read when a fell behind");
    log.clear();
    fan_out_console(t.peer);
    EXPECT_EQ(t.peer.closing, c.behind) << c.printed;
    EXPECT_EQ(log.count("dropping a peer that fell behind its console"), c.behind ? 1u : 0u);
    if (c.behind) {
      EXPECT_EQ(t.peer.outbox.queued(), 0u);
      EXPECT_EQ(t.peer.cursors["a"], 0u);
    } else {
      EXPECT_EQ(t.peer.outbox.queued(), 496u);  // all of a that fits; no room left for b
    }
  }
}

TEST(ConsoleFanOut, AClearedConsoleIsNoGap) {
  FanOutPeer t;
  t.backend->open("s");
  for (int i = 0; i < 10; ++i) t.backend->append("s", "old");
  t.follow("s", 3);
  t.backend->open("s");  // a restart
  t.backend->append("s", "after the restart");
  fan_out_console(t.peer);
  EXPECT_FALSE(t.peer.closing);
  const auto frames = t.drain_json();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["line"], "after the restart");
  EXPECT_EQ(t.peer.cursors["s"], 11u);
}

TEST(ConsoleFanOut, ChatIsScrubbedUnlessRelayed) {
  const std::string chat = "[12:00:00 INFO]: <Steve> my address is 10.1.2.3";
  ASSERT_NE(core::reporting::scrub_chat_line(chat), chat);
  for (const bool relay : {true, false}) {
    FanOutPeer t(relay);
    t.backend->open("s");
    t.backend->append("s", chat);
    t.follow("s");
    fan_out_console(t.peer);
    const auto frames = t.drain_json();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["line"], relay ? chat : core::reporting::scrub_chat_line(chat));
  }
}

TEST(RelayRconBroadcast, GoesOnlyToOtherAuthenticatedFollowers) {
  struct Case {
    const char* label;
    std::uint64_t origin;
    bool authenticated;
    std::vector<std::string> follows;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"a follower", 0, true, {"a"}, true},       {"another peer asked", 3, true, {"b", "a"}, true},
      {"this peer asked", 7, true, {"a"}, false}, {"not authenticated", 0, false, {"a"}, false},
      {"follows nothing", 0, true, {}, false},    {"follows another server", 0, true, {"b"}, false},
  };
  for (const auto& c : cases) {
    FanOutPeer t;
    t.peer.authenticated = c.authenticated;
    for (const auto& id : c.follows) t.follow(id);
    relay_rcon_broadcast(t.peer, errors::RconBroadcastItem{"a", "done", c.origin, false});
    const auto frames = t.drain();
    ASSERT_EQ(frames.size(), c.relayed ? 1u : 0u) << c.label;
    if (c.relayed) {
      EXPECT_EQ(frames[0].text, R"({"response":"done","serverId":"a","success":false,"type":"rcon-response"})");
    }
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
