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

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Until a peer answers a probe it is taken to read at the floor's pace, and is sent no more
// than the floor beyond what it could have read so. Its answers then say how much it has
// read: an answer to a later probe answers the earlier ones too, a pong that answers no
// probe of its own changes nothing, and what waits unread is held to a moment of the pace
// they show and twice its round trip, never less than the floor.
TEST(PeerDelivery, AnswersToProbesBoundWhatWaitsUnreadToAMomentOfThePaceTheyShow) {
  PeerDelivery delivery;
  const Clock::time_point start = Clock::now();
  std::uint64_t sent = 0;
  EXPECT_FALSE(delivery.probe_due(sent, start));
  EXPECT_EQ(delivery.console_room(sent, start), delivery_floor_bytes);
  const std::string first = send_and_probe(delivery, sent, 500, start);
  EXPECT_FALSE(delivery.measured());
  EXPECT_EQ(delivery.pace(start), delivery_floor_pace);
  EXPECT_EQ(delivery.console_room(sent + 1'000, start), delivery_floor_bytes - 1'500);
  EXPECT_EQ(delivery.console_room(sent + 1'000'000, start + 1s), 0u);
  // A second on, it could have read a kilobyte more of it, and no more than it was sent.
  EXPECT_EQ(delivery.console_room(sent + 1'000, start + 1s), delivery_floor_bytes - (1'500 - 1'024));
  EXPECT_EQ(delivery.console_room(sent + 1'000, start + 10s), delivery_floor_bytes);
  EXPECT_EQ(delivery.waiting_since(start + 10s), std::nullopt);
  // More text: no second probe within the period, one after it.
  sent += 250;
  EXPECT_FALSE(delivery.probe_due(sent, start + delivery_probe_period / 2));
  sent += 250;
  const std::string second = send_and_probe(delivery, sent, 0, start + delivery_probe_period);

  for (const std::string& payload : std::vector<std::string>{"", "x", "3", "0", first + "0"}) {
    EXPECT_FALSE(delivery.answered(payload, start + 100ms)) << payload;
  }
  // It answers the second only, a second after it: the first was read before it.
  const Clock::time_point answered = start + delivery_probe_period + 1s;
  ASSERT_TRUE(delivery.answered(second, answered));
  EXPECT_FALSE(delivery.answered(first, answered + 50ms));
  EXPECT_TRUE(delivery.measured());
  EXPECT_EQ(delivery.last_answer(), answered);
  EXPECT_EQ(delivery.round_trip(), 1s);
  EXPECT_EQ(delivery.waiting_since(answered), std::nullopt);
  // All it was sent has been read; the floor may go.
  EXPECT_EQ(delivery.console_room(sent, answered), delivery_floor_bytes);
  sent += 500;
  EXPECT_EQ(delivery.console_room(sent, answered), delivery_floor_bytes - 500);

  // It reads 100 kB a second, a second behind: probes every quarter second, each answered
  // a second later.
  Clock::time_point at = answered + 100ms;
  std::vector<std::pair<std::string, Clock::time_point>> probes;
  for (int i = 0; i < 16; ++i, at += 250ms) probes.emplace_back(send_and_probe(delivery, sent, 25'000, at), at);
  // The peer answers only every other ping: the one before counts as read as well.
  for (std::size_t i = 1; i < 12; i += 2) ASSERT_TRUE(delivery.answered(probes[i].first, probes[i].second + 1s));
  EXPECT_FALSE(delivery.answered(probes[10].first, probes[11].second + 1s));
  at = probes[11].second + 1s;
  const std::uint64_t confirmed = 1'500 + 12 * 25'000;
  const std::uint64_t unread = sent - confirmed;
  EXPECT_NEAR(delivery.pace(at), 100'000.0, 5'000.0);
  // What may wait unread: the pace times 30 ms and two round trips.
  EXPECT_NEAR(static_cast<double>(delivery.window(at)), 100'000.0 * 2.03, 10'000.0);
  EXPECT_EQ(delivery.console_room(sent, at), delivery.window(at) - unread);
  // It had more to read all along: that is its pace, and what is sent now is read behind what
  // waits unread, the shortest round trip away.
  EXPECT_TRUE(delivery.shown_slow(at));
  EXPECT_NEAR(seconds(delivery.expected_delay(sent, at)), static_cast<double>(unread) / 100'000.0 + 1.0, 0.1);
  // With its window full, a probe goes out at once behind the last text sent.
  sent += delivery.console_room(sent, at);
  EXPECT_TRUE(delivery.probe_due(sent, at + 1ms));
}

// A peer that read 200 kB a second and reads next to nothing from one moment on answers no
// probe for a long while: the one behind what it was sent then waits for minutes. That
// wait says it reads slowly: within seconds it is taken to read near the floor's pace, may
// have no more than the floor waiting, and a line sent now counts as reaching it late.
TEST(PeerDelivery, APeerWhosePaceFallsIsSeenToReadSlowlyWithinSeconds) {
  PeerDelivery delivery;
  Clock::time_point at = Clock::now();
  std::uint64_t sent = 0;
  std::string latest = send_and_probe(delivery, sent, 1'000, at);
  delivery.holding(true);  // it has more to read than it takes
  for (int i = 0; i < 40; ++i) {
    at += 50ms;
    ASSERT_TRUE(delivery.answered(latest, at));
    latest = send_and_probe(delivery, sent, 10'000, at);
  }
  EXPECT_NEAR(delivery.pace(at), 200'000.0, 20'000.0);
  EXPECT_GT(delivery.window(at), delivery_floor_bytes);
  // From now on it answers nothing.
  const Clock::time_point fell = at;
  const std::uint64_t unread = delivery.unread(sent, fell);
  EXPECT_LT(delivery.pace(fell + 2s), 8'000.0);
  EXPECT_LT(delivery.pace(fell + 10s), 1'500.0);
  EXPECT_EQ(delivery.window(fell + 2s), delivery_floor_bytes);
  EXPECT_GT(delivery.expected_delay(sent, fell + 10s), 5s) << unread << " bytes unread";
  // Once it answers again, at a kilobyte a second, that is its pace.
  for (int i = 0; i < 10; ++i) {
    at += 1s;
    if (i == 0) at = fell + 10s;
    ASSERT_TRUE(delivery.answered(latest, at));
    latest = send_and_probe(delivery, sent, 1'000, at);
  }
  EXPECT_NEAR(delivery.pace(at + 10ms), 1'000.0, 300.0);
}

// A peer that reads at once everything it is sent is shown to read no pace at all: its
// answers only say what there was to read. Nothing it could still be sent is given up for
// it: a line sent now counts as reaching it a round trip away, however much waits unread.
TEST(PeerDelivery, APeerThatReadsAllItIsSentAtOnceIsNotShownSlow) {
  PeerDelivery delivery;
  Clock::time_point at = Clock::now();
  std::uint64_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string probe = send_and_probe(delivery, sent, 2'000, at);
    ASSERT_TRUE(delivery.answered(probe, at + 2ms));
    at += 250ms;
  }
  EXPECT_FALSE(delivery.shown_slow(at));
  EXPECT_EQ(delivery.expected_delay(sent + 1'000'000, at), delivery.round_trip());
  // What it may have waiting is still held to what is known of it.
  EXPECT_EQ(delivery.window(at), delivery_floor_bytes);
}

// A peer's first measure comes with what it is first sent: the answer to the probe ahead of
// that text shows only its way there and back, and nothing is judged by a pace while the
// probe behind it waits (a busy host is slow to take the answer of a reader that keeps up).
// The answer to that probe measures the text read over the time since it went.
TEST(PeerDelivery, APeersFirstMeasureComesWithWhatItIsFirstSent) {
  PeerDelivery delivery;
  const Clock::time_point start = Clock::now();
  std::uint64_t sent = 0;
  const std::string ahead = send_and_probe(delivery, sent, 40, start);
  ASSERT_TRUE(delivery.answered(ahead, start + 5ms));
  EXPECT_FALSE(delivery.measured());
  const std::string behind = send_and_probe(delivery, sent, 4'000, start);
  for (const auto waited : {100ms, 300ms, 1'000ms}) {
    EXPECT_FALSE(delivery.shown_slow(start + waited)) << waited.count();
    EXPECT_EQ(delivery.expected_delay(sent, start + waited), delivery.round_trip()) << waited.count();
  }
  ASSERT_TRUE(delivery.answered(behind, start + 1'000ms));
  EXPECT_TRUE(delivery.measured());
  // About 4,000 bytes in a second, as soon as it answers.
  EXPECT_NEAR(delivery.pace(start + 1'000ms), 4'000.0, 30.0);
}

// What the answers showed is forgotten after a while: a peer that has answered nothing
// lately, with nothing waiting for it, is taken to read at the floor's pace again.
TEST(PeerDelivery, APaceNotShownLatelyIsTheFloors) {
  PeerDelivery delivery;
  Clock::time_point at = Clock::now();
  std::uint64_t sent = 0;
  std::string latest = send_and_probe(delivery, sent, 1'000, at);
  for (int i = 0; i < 20; ++i) {
    at += 100ms;
    ASSERT_TRUE(delivery.answered(latest, at));
    if (i < 19) latest = send_and_probe(delivery, sent, 50'000, at);
  }
  EXPECT_GT(delivery.pace(at), 100'000.0);
  EXPECT_GT(delivery.pace(at + delivery_rate_memory - 100ms), 100'000.0);
  EXPECT_EQ(delivery.pace(at + delivery_rate_memory + 100ms), delivery_floor_pace);
  EXPECT_EQ(delivery.window(at + delivery_rate_memory + 100ms), delivery_floor_bytes);
}

// The patience with a probe that waits runs from when the peer could have read it, had it
// read what was sent before it at the pace it showed: not from when the probe was queued
// behind seconds of lines, nor before the peer's last answer.
TEST(PeerDelivery, AProbeWaitsFromWhenThePeerCouldHaveReadIt) {
  PeerDelivery delivery;
  Clock::time_point at = Clock::now();
  std::uint64_t sent = 0;
  std::string latest = send_and_probe(delivery, sent, 500, at);
  delivery.holding(true);
  for (int i = 0; i < 20; ++i) {
    at += 500ms;
    ASSERT_TRUE(delivery.answered(latest, at + 10ms));
    latest = send_and_probe(delivery, sent, 1'000, at);
  }
  ASSERT_NEAR(delivery.pace(at), 2'000.0, 200.0);
  // Three seconds of its reading queued ahead of the next probe.
  const Clock::time_point queued = at + 5ms;
  latest = send_and_probe(delivery, sent, 6'000, queued);
  const auto since = delivery.waiting_since(queued);
  ASSERT_TRUE(since);
  // The one before it waits, from when it was queued; its answer comes.
  ASSERT_TRUE(delivery.answered(std::to_string(std::stoull(latest) - 1), at + 20ms));
  const auto could = delivery.waiting_since(at + 20ms);
  ASSERT_TRUE(could);
  const double pace = delivery.pace(at + 20ms);
  EXPECT_NEAR(pace, 2'000.0, 600.0);
  EXPECT_NEAR(seconds(*could - (at + 20ms)), 6'000.0 / pace + seconds(delivery.round_trip()), 0.05);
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
  EXPECT_EQ(delivery.waiting_since(first + 1h), first);
  const Clock::time_point answered = first + 1h;
  EXPECT_FALSE(delivery.answered(oldest, answered));
  ASSERT_TRUE(delivery.answered(latest, answered));
  EXPECT_EQ(delivery.waiting_since(answered), std::nullopt);
  EXPECT_EQ(delivery.console_room(sent, answered + 1ms), delivery_floor_bytes);
}

// Lines taken out of the outbox before they went move the probes queued behind them: the
// next answer confirms what the peer was really sent, not what was taken out.
TEST(PeerDelivery, WhatIsTakenOutBeforeAProbeMovesIt) {
  PeerDelivery delivery;
  const Clock::time_point start = Clock::now();
  std::uint64_t sent = 0;
  ASSERT_TRUE(delivery.answered(send_and_probe(delivery, sent, 100, start), start + 10ms));
  const std::uint64_t before = sent;
  const std::string behind = send_and_probe(delivery, sent, 10'000, start + 1s);
  delivery.shifted(before + 5'000, -4'000);
  ASSERT_TRUE(delivery.answered(behind, start + 2s));
  EXPECT_EQ(delivery.unread(sent - 4'000, start + 2s), 0u);
  EXPECT_EQ(delivery.unread(sent, start + 2s), 4'000u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
