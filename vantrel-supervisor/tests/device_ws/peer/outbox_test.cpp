#include "supervisor/device_ws/peer/outbox.hpp"

#include <gtest/gtest.h>

#include "support/device_ws/pair.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;

TEST(PeerOutbox, TrySendTellsFullFromClosedAndTheReceiverSeesItemsInOrderThenTheEnd) {
  test::WebSocketPair pair;  // only for its strand
  pair.run([&]() -> asio::awaitable<void> {
    PeerOutbox outbox = make_peer_outbox(pair.strand(), 3);
    PeerOutboxSender second = outbox.sender;
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message("a")), TrySend::sent);
    EXPECT_EQ(second.try_send(OutgoingMessage::ping()), TrySend::sent);
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::close(4001, "bye")), TrySend::sent);
    EXPECT_EQ(second.try_send(OutgoingMessage::text_message("d")), TrySend::full);
    EXPECT_EQ(outbox.sender.queued(), 3u);

    auto first = co_await outbox.receiver.receive();
    EXPECT_EQ(first->text, "a");
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message("d")), TrySend::sent);
    outbox.sender.reset();
    second.reset();
    // Closed for the receiver only once every sending end is gone and nothing is left.
    EXPECT_EQ((co_await outbox.receiver.receive())->kind, OutgoingMessage::Kind::ping);
    auto close = co_await outbox.receiver.receive();
    EXPECT_EQ(close->kind, OutgoingMessage::Kind::close);
    EXPECT_EQ(close->code, 4001);
    EXPECT_EQ(close->text, "bye");
    EXPECT_EQ((co_await outbox.receiver.receive())->text, "d");
    EXPECT_FALSE((co_await outbox.receiver.receive()).has_value());
  });
}

TEST(PeerOutbox, TheQueuedTextIsBoundedInBytesAsWellAsInMessages) {
  test::WebSocketPair pair;
  pair.run([&]() -> asio::awaitable<void> {
    PeerOutbox outbox = make_peer_outbox(pair.strand());
    const std::string half(4 * 1024 * 1024, 'x');  // half of the 8 MiB a peer may have queued
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message(half)), TrySend::sent);
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message(half)), TrySend::sent);
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message("y")), TrySend::full);
    // Messages without text still fit; what the pump takes makes room.
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::ping()), TrySend::sent);
    (void)co_await outbox.receiver.receive();
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message("y")), TrySend::sent);
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message(half)), TrySend::full);
  });
}

TEST(PeerOutbox, SendersAnswerClosedOnceTheReceiverIsGone) {
  test::WebSocketPair pair;
  pair.run([&]() -> asio::awaitable<void> {
    PeerOutbox outbox = make_peer_outbox(pair.strand());
    PeerOutboxSender sender = outbox.sender;
    { PeerOutboxReceiver gone = std::move(outbox.receiver); }
    EXPECT_EQ(sender.try_send(OutgoingMessage::text_message("x")), TrySend::closed);
    co_return;
  });
}

TEST(PeerOutbox, AnInterruptedReceiveAnswersNothingAtOnce) {
  test::WebSocketPair pair;
  pair.run([&]() -> asio::awaitable<void> {
    PeerOutbox outbox = make_peer_outbox(pair.strand());
    EXPECT_EQ(outbox.sender.try_send(OutgoingMessage::text_message("queued")), TrySend::sent);
    outbox.receiver.interrupt();
    EXPECT_FALSE((co_await outbox.receiver.receive()).has_value());
  });
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
