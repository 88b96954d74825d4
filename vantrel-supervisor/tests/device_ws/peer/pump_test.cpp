#include "supervisor/device_ws/peer/pump.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/peer/session.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/log.hpp"
#include "support/device_ws/pair.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FrameOutcome;
using test::WebSocketPair;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t close_frame = 8;

// The frames the client reads until the connection ends (answering a close with a close).
std::vector<test::WsFrame> frames_until_end(test::RawWsClient& client) {
  std::vector<test::WsFrame> frames;
  for (;;) {
    auto read = client.read_frame(15s);
    if (read.outcome != FrameOutcome::frame) break;
    if (read.frame.opcode == close_frame) {
      client.send_frame(close_frame, read.frame.payload);
      frames.push_back(read.frame);
      EXPECT_TRUE(client.wait_ended(test::long_wait));
      client.close();
      break;
    }
    frames.push_back(read.frame);
  }
  return frames;
}

struct Pump {
  PeerOutboxSender sender;
  std::shared_ptr<PumpControl> control;
};

Pump start_pump(WebSocketPair& pair, const std::vector<std::string>& queued) {
  return pair.run([&]() -> asio::awaitable<Pump> {
    PeerOutbox outbox = make_peer_outbox(pair.strand());
    for (const auto& text : queued)
      EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message(text)), TrySend::sent);
    auto control = start_peer_pump(pair.strand(), pair.server(), std::move(outbox.receiver));
    co_return Pump{std::move(outbox.sender), std::move(control)};
  });
}

bool pump_ended(WebSocketPair& pair, const Pump& pump) {
  return pair.run([&]() -> asio::awaitable<bool> { co_return pump.control->ended(); });
}

TEST(PeerPump, WritesWhatWasQueuedInOrderThenClosesWithoutAStatus) {
  WebSocketPair pair;
  Pump pump = start_pump(pair, {"one", "two", "three"});
  pair.run([&]() -> asio::awaitable<void> {
    pump.sender.reset();
    co_return;
  });
  const auto frames = frames_until_end(pair.client());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, "one");
  EXPECT_EQ(frames[1].payload, "two");
  EXPECT_EQ(frames[2].payload, "three");
  EXPECT_EQ(frames[3].opcode, close_frame);
  EXPECT_EQ(frames[3].payload, "");  // no status code
  EXPECT_TRUE(test::eventually([&] { return pump_ended(pair, pump); }, test::long_wait));
}

// Segments are held back only while more messages wait: while the pump is stuck in a write
// with a backlog behind it they are held, and once the outbox is empty nothing stays held,
// so a burst ends with its last message and a lone message goes out at once.
TEST(PeerPump, HoldsSegmentsBackOnlyWhileMoreMessagesWait) {
  WebSocketPair pair;
  // A fixed, small send buffer: the burst cannot all go into the kernel at once.
  pair.run([&]() -> asio::awaitable<void> {
    boost::beast::get_lowest_layer(*pair.server()).set_option(asio::socket_base::send_buffer_size(65'536));
    co_return;
  });
  std::vector<std::string> burst;
  for (int i = 0; i < 64; ++i) burst.emplace_back(60'000, static_cast<char>('a' + i % 26));
  Pump pump = start_pump(pair, burst);
  const auto held = [&] {
    return pair.run([&]() -> asio::awaitable<bool> {
      int value = 0;
      socklen_t size = sizeof value;
      const int fd = boost::beast::get_lowest_layer(*pair.server()).native_handle();
      EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, &size), 0);
      co_return value != 0;
    });
  };
  // The client reads nothing yet, so the pump waits in a write with the rest behind it.
  EXPECT_TRUE(test::eventually(held, test::long_wait));

  // The WebSocket layer splits a long message into frames; what matters is every byte, in order.
  std::string expected;
  for (const auto& message : burst) expected += message;
  std::string received;
  while (received.size() < expected.size()) {
    const auto read = pair.client().read_frame(10s);
    ASSERT_EQ(read.outcome, FrameOutcome::frame);
    received += read.frame.payload;
  }
  EXPECT_TRUE(received == expected);
  EXPECT_FALSE(held());

  pair.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(pump.sender.try_send(OutgoingMessage::text_message("alone")), TrySend::sent);
    co_return;
  });
  const auto read = pair.client().read_frame(test::long_wait);
  ASSERT_EQ(read.outcome, FrameOutcome::frame);
  EXPECT_EQ(read.frame.payload, "alone");
  EXPECT_FALSE(held());
}

TEST(PeerPump, AQueuedCloseGoesOutOnceAndNothingAfterIt) {
  WebSocketPair pair;
  Pump pump = start_pump(pair, {R"({"message":"Authentication timed out","type":"error"})"});
  pair.run([&]() -> asio::awaitable<void> {
    queue_peer_close(pump.sender, "auth timeout");
    EXPECT_EQ(pump.sender.try_send(OutgoingMessage::text_message("too late")), TrySend::sent);
    pump.sender.reset();
    co_return;
  });
  const auto frames = frames_until_end(pair.client());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].close_code(), 4001);
  EXPECT_EQ(frames[1].close_reason(), "auth timeout");
}

TEST(PeerPump, AfterThePeersCloseOnlyTheReplyGoesOut) {
  WebSocketPair pair;
  auto& client = pair.client();
  client.send_frame(close_frame, std::string("\x03\xe8", 2) + "bye");
  // The session's read takes the close; the WebSocket layer answers it there and then.
  auto read_done = std::make_shared<std::promise<boost::beast::error_code>>();
  pair.run([&]() -> asio::awaitable<void> {
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    pair.server()->async_read(
        *buffer, [buffer, read_done](boost::beast::error_code error, std::size_t) { read_done->set_value(error); });
    co_return;
  });
  const auto reply = client.read_frame(test::long_wait);
  ASSERT_EQ(reply.outcome, FrameOutcome::frame);
  EXPECT_EQ(reply.frame.opcode, close_frame);
  EXPECT_EQ(reply.frame.close_code(), 1000);
  std::string after;
  EXPECT_TRUE(client.wait_ended(test::long_wait, &after));
  client.close();
  EXPECT_EQ(read_done->get_future().get(), boost::beast::websocket::error::closed);

  Pump pump = start_pump(pair, {"one", "two", "three"});
  pair.run([&]() -> asio::awaitable<void> {
    pump.sender.reset();
    co_return;
  });
  EXPECT_TRUE(test::eventually([&] { return pump_ended(pair, pump); }, test::long_wait));
  EXPECT_EQ(after, "");
}

TEST(PeerPump, AfterAFailedWriteTheOutboxAnswersClosed) {
  WebSocketPair pair;
  Pump pump = start_pump(pair, {});
  pair.client().reset();
  TrySend last = TrySend::sent;
  ASSERT_TRUE(test::eventually(
      [&] {
        last = pair.run([&]() -> asio::awaitable<TrySend> {
          co_return pump.sender.try_send(OutgoingMessage::text_message(std::string(1000, 'x')));
        });
        return last == TrySend::closed;
      },
      test::long_wait));
  EXPECT_TRUE(pump_ended(pair, pump));
}

// A peer whose outbox is full is dropped: what waits for it is let go, and once it reads
// again it gets the rest of the message under way, then a close that says why, then the
// end of the connection without a reset.
TEST(PeerPump, AJsonMessageToAFullOutboxEndsThePeerWithAReason) {
  test::DeviceWsLogCapture log;
  WebSocketPair pair;
  pair.client().shrink_receive_buffer();
  std::optional<PeerState> peer(std::in_place);
  PeerOutboxSender own;
  std::shared_ptr<PumpControl> control;
  // Small enough that the message count, not the byte bound, fills the outbox.
  const nlohmann::json big = {{"data", std::string(10'000, 'x')}};
  std::size_t queued = 0;
  pair.run([&]() -> asio::awaitable<void> {
    PeerOutbox outbox = make_peer_outbox(pair.strand());
    peer->outbox = outbox.sender;
    own = std::move(outbox.sender);
    control = start_peer_pump(pair.strand(), pair.server(), std::move(outbox.receiver));
    while (!peer->too_far_behind && queued < 10'000) {
      queue_peer_json(*peer, big);
      ++queued;
    }
    queue_peer_json(*peer, big);  // dropped silently: the peer is on its way out
    co_return;
  });
  EXPECT_GE(queued, peer_outbox_capacity);
  EXPECT_LT(queued, 10'000u);
  EXPECT_FALSE(peer->closing);
  EXPECT_EQ(log.count("[DeviceWs] dropping a peer whose queue is full"), 1u);
  std::thread ending([&] {
    pair.run(
        [&]() -> asio::awaitable<void> { co_await end_peer_session(peer, own, *control, *pair.server(), 60s, 120s); });
  });
  // Whole messages (a long one comes in several frames), then the close.
  std::size_t whole = 0;
  std::string message;
  test::FrameRead read;
  for (;;) {
    read = pair.client().read_frame(test::long_wait);
    if (read.outcome != FrameOutcome::frame || (read.frame.opcode != 1 && read.frame.opcode != 0)) break;
    message += read.frame.payload;
    if (!read.frame.fin) continue;
    EXPECT_TRUE(message == big.dump()) << "a message of " << message.size() << " bytes";
    message.clear();
    ++whole;
  }
  EXPECT_TRUE(message.empty()) << message.size() << " bytes of a message cut short";
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, queued);
  ASSERT_EQ(read.outcome, FrameOutcome::frame);
  EXPECT_EQ(read.frame.opcode, close_frame);
  EXPECT_EQ(read.frame.close_code(), device_close_code);
  EXPECT_EQ(read.frame.close_reason(), "too far behind");
  pair.client().send_frame(close_frame, read.frame.payload);
  pair.client().shutdown_sending();
  EXPECT_TRUE(pair.client().wait_ended(test::long_wait));
  EXPECT_FALSE(pair.client().ended_with_reset());
  ending.join();
  EXPECT_FALSE(control->aborted());
}

TEST(PeerPump, APeerThatStopsReadingAfterItsSessionEndedIsCutOffAfterTheGrace) {
  WebSocketPair pair;
  pair.client().shrink_receive_buffer();
  std::optional<PeerState> peer(std::in_place);
  PeerOutboxSender own;
  std::shared_ptr<PumpControl> control;
  const auto ended_in = pair.run([&]() -> asio::awaitable<Clock::duration> {
    PeerOutbox outbox = make_peer_outbox(pair.strand());
    peer->outbox = outbox.sender;
    own = std::move(outbox.sender);
    control = start_peer_pump(pair.strand(), pair.server(), std::move(outbox.receiver));
    // Nearly the 8 MiB a queue may hold: far more than the socket's buffers take.
    for (int i = 0; i < 130; ++i) queue_peer_json(*peer, nlohmann::json{{"data", std::string(60'000, 'x')}});
    EXPECT_FALSE(peer->closing);
    const auto ending = Clock::now();
    co_await end_peer_session(peer, own, *control, *pair.server(), 1s, 60s);
    EXPECT_TRUE(control->aborted());
    EXPECT_FALSE(pair.server()->next_layer().is_open());
    co_return Clock::now() - ending;
  });
  EXPECT_GE(ended_in, 1s);
  EXPECT_LT(ended_in, 5s);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
