#include "supervisor/device_ws/console/queued_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/console/frames.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "support/device_ws/outbox_drain.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A peer's record with a real outbox, on a scheduler the test runs by hand.
struct QueuedPeer {
  boost::asio::io_context io;
  PeerOutbox outbox = make_peer_outbox(boost::asio::make_strand(io));
  PeerState peer;
  std::shared_ptr<const std::string> a = std::make_shared<const std::string>("a");
  std::shared_ptr<const std::string> b = std::make_shared<const std::string>("b");

  QueuedPeer() {
    peer.server = std::make_shared<DeviceWsShared>(DeviceSocketConfig{});
    peer.outbox = outbox.sender;
    peer.authenticated = true;
  }

  void queue(OutgoingMessage message) { ASSERT_EQ(peer.outbox.try_send(std::move(message)), TrySend::sent); }

  // What the outbox holds, as the pump takes it.
  std::vector<OutgoingMessage> drain() { return test::drain_outbox(io, outbox.receiver, peer.outbox.queued()); }
};

// What a message says: "a: <line>" for a console line, "ping" or the text.
std::string said(const OutgoingMessage& message) {
  if (message.kind == OutgoingMessage::Kind::ping) return "ping";
  const json frame = json::parse(message.text);
  if (frame.value("type", "") != "log") return message.text;
  return frame["serverId"].get<std::string>() + ": " + frame["line"].get<std::string>();
}

// A peer whose pace has fallen (a probe waits for a minute behind a kilobyte) would read
// the lines waiting in its outbox long after they were printed: they are taken out and told
// in one notice of each console before its next line, which is the last queued of it and
// stays, a notice already queued joining the one before it; what is no console line stays as
// it was, and the probes behind move by what was taken out.
TEST(QueuedConsoleLines, LinesAPeerWouldReadTooLateAreToldBeforeTheLastOfTheirConsole) {
  QueuedPeer t;
  const Clock::time_point now = Clock::now();
  PeerDelivery& delivery = *t.peer.delivery;
  const std::string first = delivery.probe_payload();
  delivery.probe_queued(0, now - 70s);
  ASSERT_TRUE(delivery.answered(first, now - 70s + 10ms));
  // It was measured by its answer to the probe behind the first text it was sent; the next
  // has waited a minute.
  for (const auto sent : {now - 69s, now - 60s}) {
    ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::text_message(std::string(1'000, 'x'))), TrySend::sent);
    (void)t.drain();
    const std::string behind = delivery.probe_payload();
    delivery.probe_queued(t.peer.outbox.bytes_put(), sent);
    if (sent == now - 69s) {
      ASSERT_TRUE(delivery.answered(behind, sent + 10ms));
    }
  }
  ASSERT_TRUE(delivery.shown_slow(now));

  const std::string stamp = console_stamp_now();
  const Clock::time_point printed = now - 1s;
  t.queue(console_line_message(t.a, "a0", stamp, printed));
  t.queue(console_line_message(t.a, "a1", stamp, printed));
  ASSERT_NO_FATAL_FAILURE(queue_delivery_probe(t.peer, now));
  t.queue(console_line_message(t.b, "b0", stamp, printed));
  t.queue(console_notice_message(t.a, 3, stamp));
  t.queue(console_line_message(t.a, "a2", stamp, printed));
  t.queue(OutgoingMessage::text_message(R"({"response":"done","serverId":"a","success":true,"type":"rcon-response"})"));
  t.queue(console_line_message(t.a, "a3", stamp, printed));
  t.queue(console_line_message(t.b, "b1", stamp, printed));

  judge_queued_console_lines(t.peer, now);
  std::size_t text = 0;
  std::uint64_t wire = 0;
  const auto queued = *t.peer.outbox.queued_messages();
  for (const auto& message : queued) {
    text += message.text.size();
    wire += wire_bytes(message);
  }
  EXPECT_EQ(t.peer.outbox.bytes_queued(), text);
  EXPECT_EQ(t.peer.outbox.wire_queued(), wire);
  const std::uint64_t put = t.peer.outbox.bytes_put();
  const std::vector<OutgoingMessage> taken = t.drain();
  std::vector<std::string> says;
  for (const auto& message : taken) says.push_back(said(message));
  EXPECT_EQ(says,
            (std::vector<std::string>{"a: [Vantrel] 6 console lines were not shown here.", "ping",
                                      "b: [Vantrel] 1 console line was not shown here.",
                                      R"({"response":"done","serverId":"a","success":true,"type":"rcon-response"})",
                                      "a: a3", "b: b1"}));
  // The peer answers the probe among them: all before it is read, and what came after it is
  // what is unread.
  ASSERT_EQ(taken[1].kind, OutgoingMessage::Kind::ping);
  ASSERT_TRUE(delivery.answered(taken[1].text, now + 1s));
  std::uint64_t after_probe = 0;
  for (std::size_t i = 2; i < taken.size(); ++i) after_probe += wire_bytes(taken[i]);
  EXPECT_EQ(delivery.unread(put, now + 1s), after_probe);
}

// A peer that is not shown to read slowly has nothing taken out of its outbox.
TEST(QueuedConsoleLines, APeerNotShownSlowKeepsEverythingQueued) {
  QueuedPeer t;
  const Clock::time_point now = Clock::now();
  const std::string stamp = console_stamp_now();
  for (int i = 0; i < 5; ++i) t.queue(console_line_message(t.a, "line " + std::to_string(i), stamp, now - 1h));
  judge_queued_console_lines(t.peer, now);
  EXPECT_EQ(t.peer.outbox.queued(), 5u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
