#include "supervisor/device_ws/peer/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using Clock = PeerDelivery::Clock;

// Sends `bytes` more and a probe behind them at `at`; the probe's payload.
std::string send_and_probe(PeerDelivery& delivery, std::uint64_t& sent, std::uint64_t bytes, Clock::time_point at) {
  sent += bytes;
  EXPECT_TRUE(delivery.probe_due(sent, at));
  std::string payload = delivery.probe_payload();
  delivery.probe_queued(sent, at);
  return payload;
}

// Until a peer answers a probe it is not judged by them: right after it opens a console it
// is sent no more than the floor, while its answer may still come, and nothing is held back
// once that answer is late. Its answers then say how much it has read: what waits unread is
// held to about three seconds of the rate they show, an answer to a later probe answers the
// earlier ones too, and a pong that answers no probe of its own changes nothing.
TEST(PeerDelivery, AnswersToProbesBoundWhatWaitsUnreadToSecondsOfTheRateTheyShow) {
  PeerDelivery delivery;
  const Clock::time_point start = Clock::now();
  std::uint64_t sent = 0;
  EXPECT_FALSE(delivery.probe_due(sent, start));
  EXPECT_EQ(delivery.console_room(sent, start), std::numeric_limits<std::uint64_t>::max());
  const std::string first = send_and_probe(delivery, sent, 500, start);
  EXPECT_EQ(delivery.console_room(sent + 1'000'000, start), std::numeric_limits<std::uint64_t>::max());
  // It opens a console.
  delivery.opening(sent, start);
  EXPECT_FALSE(delivery.measured());
  EXPECT_EQ(delivery.console_room(sent + 1'000, start + 1s), delivery_floor_bytes - 1'000);
  EXPECT_EQ(delivery.console_room(sent + 1'000'000, start + 1s), 0u);
  EXPECT_EQ(delivery.console_room(sent + 1'000'000, start + delivery_first_answer_wait),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(delivery.waiting_since(), std::nullopt);
  // More text: no second probe within the period, one after it.
  sent += 250;
  EXPECT_FALSE(delivery.probe_due(sent, start + delivery_probe_period / 2));
  sent += 250;
  const std::string second = send_and_probe(delivery, sent, 0, start + delivery_probe_period);

  for (const std::string& payload : std::vector<std::string>{"", "x", "3", "0", first + "0"}) {
    EXPECT_FALSE(delivery.answered(payload, start + 100ms)) << payload;
  }
  // It answers the second only: the first was read before it.
  const Clock::time_point answered = start + delivery_probe_period + 100ms;
  ASSERT_TRUE(delivery.answered(second, answered));
  EXPECT_FALSE(delivery.answered(first, answered + 50ms));
  EXPECT_TRUE(delivery.measured());
  EXPECT_EQ(delivery.last_answer(), answered);
  EXPECT_EQ(delivery.waiting_since(), std::nullopt);
  // All it was sent has been read; the floor may go.
  EXPECT_EQ(delivery.console_room(sent, answered), delivery_floor_bytes);
  sent += 500;
  EXPECT_EQ(delivery.console_room(sent, answered), delivery_floor_bytes - 500);

  // It reads 10 kB a second, a second behind: probes every quarter second, each answered
  // a second later.
  Clock::time_point at = answered + 100ms;
  std::vector<std::pair<std::string, Clock::time_point>> probes;
  for (int i = 0; i < 16; ++i, at += 250ms) probes.emplace_back(send_and_probe(delivery, sent, 2'500, at), at);
  EXPECT_EQ(delivery.waiting_since(), probes.front().second);
  // The peer answers only every other ping: the one before counts as read as well.
  for (std::size_t i = 1; i < 12; i += 2) ASSERT_TRUE(delivery.answered(probes[i].first, probes[i].second + 1s));
  EXPECT_FALSE(delivery.answered(probes[10].first, probes[11].second + 1s));
  EXPECT_EQ(delivery.waiting_since(), probes[12].second);
  const std::uint64_t confirmed = 1'500 + 12 * 2'500;
  const std::uint64_t unread = sent - confirmed;
  // Three seconds at 10 kB a second may wait unread.
  const std::uint64_t room = delivery.console_room(sent, at);
  EXPECT_NEAR(static_cast<double>(room + unread), 30'000.0, 1'500.0);
  EXPECT_EQ(delivery.console_room(sent + room, at), 0u);
  // What is sent now is read behind what waits unread, the shortest round trip seen (the
  // first answer's) away at least.
  const double delay = std::chrono::duration<double>(delivery.expected_delay(sent)).count();
  EXPECT_NEAR(delay, static_cast<double>(unread) / 10'000.0 + 0.1, 0.05);
  // With its window full, a probe goes out at once behind the last text sent.
  sent += room;
  EXPECT_TRUE(delivery.probe_due(sent, probes.back().second + 1ms));
}

// The keep-alive goes out whether a probe is due or not: a measured peer that stops
// answering while its connection still takes bytes keeps no more than the cap of probes
// waiting, however long it goes on (an answer to one that no longer waits confirms
// nothing), and still counts as waiting since the first of them. An answer to the latest
// confirms everything sent before it.
TEST(PeerDelivery, KeepAlivesToAPeerThatAnswersNoneKeepNoMoreThanTheCapWaiting) {
  PeerDelivery delivery;
  const Clock::time_point start = Clock::now();
  std::uint64_t sent = 0;
  ASSERT_TRUE(delivery.answered(send_and_probe(delivery, sent, 100, start), start + 10ms));
  const Clock::time_point first = start + 1s;
  std::string oldest;
  std::string latest;
  for (int i = 0; i < 10 * static_cast<int>(delivery_probes_in_flight); ++i) {
    sent += 100;
    latest = delivery.probe_payload();
    if (oldest.empty()) oldest = latest;
    delivery.probe_queued(sent, first + i * 5s);
  }
  EXPECT_FALSE(delivery.probe_due(sent + 100, first + 1h));
  EXPECT_EQ(delivery.waiting_since(), first);
  const Clock::time_point answered = first + 1h;
  EXPECT_FALSE(delivery.answered(oldest, answered));
  ASSERT_TRUE(delivery.answered(latest, answered));
  EXPECT_EQ(delivery.waiting_since(), std::nullopt);
  EXPECT_EQ(delivery.console_room(sent, answered + 1ms), delivery_floor_bytes);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
