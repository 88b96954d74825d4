#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/reporting/scrub.hpp"
#include "core/text/missed_console_lines.hpp"
#include "supervisor/device_ws/console/fan_out.hpp"
#include "supervisor/device_ws/console/frames.hpp"
#include "supervisor/device_ws/peer/dispatch.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/console_tally.hpp"
#include "support/device_ws/log.hpp"
#include "support/device_ws/outbox_drain.hpp"
#include "support/device_ws/service.hpp"
#include "support/followed_console.hpp"
#include "support/paced_relay.hpp"
#include "support/raw_ws_client.hpp"
#include "support/stderr_capture.hpp"
#include "support/tcp_link.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One peer's record with a real outbox, on a scheduler the test runs by hand.
struct FanOutPeer {
  boost::asio::io_context io;
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  PeerOutbox outbox;
  PeerState peer;
  // The time of the ticks, and of what the peer is shown to have read: the test's own, so
  // that what it read a moment before a tick stays a moment before it however long the
  // machine takes between them.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  explicit FanOutPeer(bool relay_chat = true, std::size_t byte_limit = peer_outbox_byte_limit)
      : outbox(make_peer_outbox(boost::asio::make_strand(io), peer_outbox_capacity, byte_limit)) {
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

  ConsoleFollow fan_out() { return fan_out_console(peer, now); }

  // Takes the queued messages out of the outbox, `most` of them at most.
  std::vector<OutgoingMessage> drain(std::size_t most = SIZE_MAX) {
    return test::drain_outbox(io, outbox.receiver, std::min(most, peer.outbox.queued()));
  }

  // Makes the peer one measured at `at`: it answered then the probe behind the first text it
  // was sent, `trip` after it went (the answer to the probe ahead of that text is its way
  // there and back only).
  void measured(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::duration trip) {
    PeerDelivery& delivery = *peer.delivery;
    delivery.probe_queued(peer.outbox.bytes_put(), at - trip);
    ASSERT_EQ(peer.outbox.try_send(OutgoingMessage::text_message("{}")), TrySend::sent);
    (void)drain();
    const std::string behind = delivery.probe_payload();
    delivery.probe_queued(peer.outbox.bytes_put(), at - trip);
    ASSERT_TRUE(delivery.answered(behind, at));
    ASSERT_TRUE(delivery.measured());
  }

  // Makes the peer one known to read fast, so that only its outbox bounds what it is sent: it
  // took some megabytes over the last second and answered each probe behind them at once.
  void reads_fast() { reads_each_fifth_of_a_second(1'000'000); }

  // Makes the peer one shown to read `bytes` each fifth of a second over the last second, no
  // faster: it had more to take all along.
  void reads_slowly(std::size_t bytes) {
    peer.delivery->holding(true);
    reads_each_fifth_of_a_second(bytes);
  }

  void reads_each_fifth_of_a_second(std::size_t bytes) {
    for (int i = 0; i < 5; ++i) {
      const auto at = now - std::chrono::seconds(1) + i * std::chrono::milliseconds(200);
      ASSERT_EQ(peer.outbox.try_send(OutgoingMessage::text_message(std::string(bytes, 'x'))), TrySend::sent);
      (void)drain();
      const std::string probe = peer.delivery->probe_payload();
      peer.delivery->probe_queued(peer.outbox.bytes_put(), at);
      ASSERT_TRUE(peer.delivery->answered(probe, at + std::chrono::milliseconds(1)));
    }
  }

  // The text messages a reader takes, `most` messages at most, answering each probe among
  // them as it reads it.
  std::vector<json> read(std::size_t most = SIZE_MAX) {
    std::vector<json> frames;
    for (const auto& message : drain(most)) {
      if (message.kind == OutgoingMessage::Kind::text) frames.push_back(json::parse(message.text));
      if (message.kind == OutgoingMessage::Kind::ping) {
        (void)peer.delivery->answered(message.text, now);
      }
    }
    return frames;
  }

  // The text messages taken (a probe's ping among them is passed over).
  std::vector<json> drain_json(std::size_t most = SIZE_MAX) {
    std::vector<json> frames;
    for (const auto& message : drain(most)) {
      if (message.kind == OutgoingMessage::Kind::text) frames.push_back(json::parse(message.text));
    }
    return frames;
  }
};

TEST(ConsoleFanOut, SendsWhatFitsBesideTheReserveAndOwesTheRest) {
  FanOutPeer t;
  t.reads_fast();
  t.backend->open("s");
  for (int i = 0; i < 600; ++i) t.backend->append("s", "line " + std::to_string(i));
  t.follow("s");

  t.fan_out();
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

  t.fan_out();
  frames = t.drain_json();
  ASSERT_EQ(frames.size(), 104u);
  EXPECT_EQ(frames.back()["line"], "line 599");
  EXPECT_EQ(t.peer.cursors["s"], 600u);
  t.fan_out();
  EXPECT_EQ(t.peer.outbox.queued(), 0u);
  EXPECT_FALSE(t.peer.closing);
}

// A peer that takes its bytes slowly is queued only its share of console text: the lines
// past it stay in the console, owed, and the session is woken for them once the pump has
// taken half of that share, not half of the whole queue.
TEST(ConsoleFanOut, ASlowPeerIsQueuedItsShareOfTheConsoleAndOwedTheRest) {
  FanOutPeer t;
  t.reads_fast();
  t.backend->open("s");
  for (int i = 0; i < 600; ++i) t.backend->append("s", fmt::format("line {:03}", i));
  t.follow("s");
  t.peer.outbox.set_console_bytes(2'000);

  EXPECT_EQ(t.fan_out(), ConsoleFollow::owed);
  const std::size_t queued = t.peer.outbox.queued();
  ASSERT_GT(queued, 0u);
  EXPECT_EQ(t.peer.cursors["s"], queued);
  std::size_t bytes = 0;
  const auto frames = t.drain();
  for (const auto& frame : frames) bytes += frame.text.size();
  EXPECT_LE(bytes, 2'000u);
  EXPECT_GT(bytes + frames.front().text.size(), 2'000u) << "the share was not filled";

  // Refilled, then drained to half of the share: the console is due again.
  EXPECT_EQ(t.fan_out(), ConsoleFollow::owed);
  EXPECT_FALSE(t.peer.outbox.drained_to_half(true));
  EXPECT_TRUE(t.peer.outbox.drained_to_half()) << "the whole queue is far from half full";
  (void)t.drain(t.peer.outbox.queued() / 2 + 1);
  EXPECT_TRUE(t.peer.outbox.drained_to_half(true));

  // A peer that keeps up again is sent all that fits beside the reserve.
  t.peer.outbox.set_console_bytes(SIZE_MAX);
  (void)t.drain();
  const std::uint64_t cursor = t.peer.cursors["s"];
  t.fan_out();
  EXPECT_EQ(t.peer.cursors["s"], std::min<std::uint64_t>(600, cursor + 496));
  EXPECT_FALSE(t.peer.closing);
}

// Whenever a slow peer's console is due again (its queue drained to half its share), the
// next line goes in, however much of the share is left: a line that waited for more room
// would have the session woken for it over and over with nothing sent. Lines of many
// lengths, some longer than half the share, are taken by a pump one frame at a time.
TEST(ConsoleFanOut, WheneverASlowPeersConsoleIsDueItsNextLineGoesIn) {
  FanOutPeer t;
  t.reads_fast();
  t.backend->open("s");
  const std::vector<std::size_t> lengths = {850, 1'200, 300, 1'900, 50, 1'500, 990, 1'010};
  for (const std::size_t length : lengths) t.backend->append("s", std::string(length, 'x'));
  t.follow("s");
  t.peer.outbox.set_console_bytes(2'000);
  std::size_t shown = 0;
  // The text frames among what the pump takes (a probe's ping is none).
  const auto texts = [](const std::vector<OutgoingMessage>& taken) {
    return static_cast<std::size_t>(std::count_if(taken.begin(), taken.end(), [](const OutgoingMessage& message) {
      return message.kind == OutgoingMessage::Kind::text;
    }));
  };
  for (int round = 0; round < 100 && shown < lengths.size(); ++round) {
    if (t.peer.outbox.queued() > 0 && !t.peer.outbox.drained_to_half(true)) {
      shown += texts(t.drain(1));  // the session waits; the pump takes a frame
      continue;
    }
    const std::size_t before = t.peer.outbox.queued();
    (void)t.fan_out();
    EXPECT_GT(t.peer.outbox.queued(), before) << "due in round " << round << " with nothing sent";
    if (t.peer.outbox.queued() == before) shown += texts(t.drain());
  }
  shown += texts(t.drain());
  EXPECT_EQ(shown, lengths.size());
  EXPECT_EQ(t.peer.cursors["s"], lengths.size());
}

TEST(ConsoleFanOut, SixteenFreeSlotsSendNothingAndKeepTheCursor) {
  FanOutPeer t;
  t.reads_fast();
  t.backend->open("s");
  t.backend->append("s", "waiting");
  t.follow("s");
  for (int i = 0; i < 496; ++i) ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::ping()), TrySend::sent);
  t.fan_out();
  EXPECT_EQ(t.peer.outbox.queued(), 496u);
  EXPECT_EQ(t.peer.cursors["s"], 0u);
  (void)t.drain();
  (void)t.peer.outbox.try_send(OutgoingMessage::ping());
  t.fan_out();
  EXPECT_EQ(t.peer.cursors["s"], 1u);
}

TEST(ConsoleFanOut, ServesServersInByteOrder) {
  FanOutPeer t;
  for (const char* id : {"b", "a"}) {
    t.backend->open(id);
    t.backend->append(id, std::string("from ") + id);
    t.follow(id);
  }
  (void)t.fan_out();
  const auto frames = t.drain_json();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["serverId"], "a");
  EXPECT_EQ(frames[1]["serverId"], "b");
}

// A console is read again at the next tick when it printed a few lines or none, soon when
// it printed many, and once the outbox has drained to half when lines wait for room.
TEST(ConsoleFanOut, SaysWhenTheConsoleIsToBeReadAgain) {
  struct Case {
    int printed;
    ConsoleFollow follow;
  };
  const Case cases[] = {
      {0, ConsoleFollow::quiet},
      {static_cast<int>(console_busy_lines) - 1, ConsoleFollow::quiet},
      {static_cast<int>(console_busy_lines), ConsoleFollow::printing},
      {496, ConsoleFollow::printing},
      {497, ConsoleFollow::owed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    FanOutPeer t;
    t.reads_fast();
    t.backend->open("s");
    t.follow("s");
    for (int i = 0; i < c.printed; ++i) t.backend->append("s", "x");
    EXPECT_EQ(t.fan_out(), c.follow);
  }
}

// Lines a console pushed out before the peer got them are told in one line before the
// next line shown, and the peer stays: it is owed the rest, and the other console it
// follows has its turn among them.
TEST(ConsoleFanOut, APeerThatFellBehindItsConsoleIsToldHowManyLinesItMissed) {
  struct Case {
    int printed;
    std::optional<std::string> told;
    int first_shown;
  };
  const Case cases[] = {
      {2000, std::nullopt, 0},
      {2001, "[Vantrel] 1 console line was not shown here.", 1},
      {4500, "[Vantrel] 2,500 console lines were not shown here.", 2500},
  };
  test::DeviceWsLogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    FanOutPeer t;
    t.reads_fast();
    t.backend->open("a");
    t.backend->open("b");
    t.follow("a");
    t.follow("b");
    for (int i = 0; i < c.printed; ++i) t.backend->append("a", "line " + std::to_string(i));
    t.backend->append("b", "waits while a fills the outbox");
    EXPECT_EQ(t.fan_out(), ConsoleFollow::owed);
    EXPECT_FALSE(t.peer.closing || t.peer.too_far_behind);
    const auto all = t.drain_json();
    ASSERT_EQ(all.size(), 496u);
    std::vector<json> frames;
    std::vector<std::string> of_b;
    for (const json& frame : all) {
      if (frame["serverId"] == "a") {
        frames.push_back(frame);
      } else {
        of_b.push_back(frame["line"]);
      }
    }
    EXPECT_EQ(of_b, std::vector<std::string>{"waits while a fills the outbox"});
    std::size_t at = 0;
    if (c.told) {
      EXPECT_EQ(frames[0]["line"], *c.told);
      EXPECT_EQ(frames[0]["type"], "log");
      at = 1;
    }
    EXPECT_EQ(frames[at]["line"], "line " + std::to_string(c.first_shown));
    const std::uint64_t shown = frames.size() - at;
    EXPECT_EQ(frames.back()["line"], "line " + std::to_string(c.first_shown + shown - 1));
    EXPECT_EQ(t.peer.cursors["a"], c.first_shown + shown);
    EXPECT_EQ(t.peer.cursors["b"], 1u);
  }
  EXPECT_EQ(log.count("dropping"), 0u);
}

// A peer still owed the end of a console's history while the console pushed out lines printed
// after it: it is shown the rest of the history, then told the lines pushed out, then shown
// the lines after them: whether it is known to read fast (the oldest owed first), shown to
// read slowly (the newest that reach it in time) or not measured yet, no line goes untold
// between the history and the console's own.
TEST(ConsoleFanOut, LinesPushedOutBetweenAnOwedHistoryAndTheConsoleAreTold) {
  enum class Reader { fast, slow, unmeasured };
  const std::pair<Reader, const char*> readers[] = {
      {Reader::fast, "a fast reader"}, {Reader::slow, "a slow reader"}, {Reader::unmeasured, "not measured yet"}};
  for (const auto& [reader, label] : readers) {
    SCOPED_TRACE(label);
    FanOutPeer t;
    if (reader == Reader::fast) t.reads_fast();
    // 100 kB a second: about a megabyte reaches it in time, all of the console's lines.
    if (reader == Reader::slow) t.reads_slowly(20'000);
    t.backend->open("s");
    for (int i = 0; i < 100; ++i) t.backend->append("s", fmt::format("line {}", i));
    auto history = std::make_shared<ConsoleSnapshot>();
    history->first = 0;
    history->next = 100;
    for (int i = 0; i < 100; ++i) history->lines.push_back(fmt::format("line {}", i));
    t.follow("s", 95);
    t.peer.owed_histories["s"] = history;
    // The console keeps 2,000 lines: 100 to 199 go.
    for (int i = 100; i < 2'200; ++i) t.backend->append("s", fmt::format("line {}", i));
    test::ConsoleTally tally;
    std::uint64_t next = 95;
    for (int tick = 0; tick < 40 && next < 2'200; ++tick) {
      (void)t.fan_out();
      for (const json& frame : t.read()) {
        if (frame.value("type", "") != "log") continue;
        const std::string line = frame["line"];
        if (const auto missed = tally.take(line)) {
          next += *missed;
          continue;
        }
        ASSERT_EQ(line, fmt::format("line {}", next)) << tally.summary();
        ++next;
      }
    }
    // Past the lines pushed out: the history's end and the console's own were both reached.
    EXPECT_GT(next, 200u) << tally.summary();
  }
}

// A reader that opens a full console before its pace is measured is shown the whole history
// before anything is told, also when its first figures (what the host let it have while it
// still held lines back) fit only part of what it is owed in time, and the console has
// meanwhile pushed out the lines printed after the history: those are told after it.
TEST(ConsoleFanOut, AHistoryOwedBeforeTheFirstMeasureIsShownWholeBeforeAnythingIsTold) {
  FanOutPeer t;
  t.backend->open("s");
  for (int i = 0; i < 2'000; ++i) t.backend->append("s", fmt::format("line {}", i));
  subscribe_peer_to_logs(t.peer, "s");
  // The test's clock goes on from the subscription's.
  t.now = std::chrono::steady_clock::now();
  std::vector<std::string> shown;
  for (const json& frame : t.read()) {
    if (frame.value("type", "") != "log-history") continue;
    for (const auto& line : frame["lines"]) shown.push_back(line);
  }
  ASSERT_LT(shown.size(), 1'000u);
  // Its first answers: 100 kB a second, while the host held lines back.
  t.reads_slowly(20'000);
  ASSERT_TRUE(t.peer.delivery->shown_slow(t.now));
  for (int i = 2'000; i < 4'100; ++i) t.backend->append("s", fmt::format("line {}", i));
  std::optional<std::string> notice;
  for (int tick = 0; tick < 1'000 && !notice; ++tick) {
    (void)t.fan_out();
    for (const json& frame : t.read()) {
      const std::string line = frame.value("line", "");
      if (line.starts_with("[Vantrel]")) {
        notice = line;
        break;
      }
      shown.push_back(line);
    }
  }
  ASSERT_TRUE(notice);
  EXPECT_EQ(shown.size(), 2'000u) << (shown.empty() ? "" : shown.back()) << "; then " << *notice;
  EXPECT_EQ(shown.back(), "line 1999");
}

// A peer that takes a little of its outbox between ticks while its console prints far
// more: every line printed is either shown or counted in a notice, in order, and a notice
// always comes before a line shown.
TEST(ConsoleFanOut, WhatASlowPeerIsShownAndToldAddsUpToWhatWasPrinted) {
  FanOutPeer t;
  t.reads_fast();
  t.backend->open("s");
  t.follow("s");
  constexpr int kRounds = 20;
  constexpr int kPrintedPerRound = 700;
  std::uint64_t next_line = 0;  // the number of the next line the peer may be shown
  test::ConsoleTally tally;
  const auto take = [&](std::size_t most) {
    for (const auto& frame : t.read(most)) {
      if (const auto missed = tally.take(frame["line"])) {
        next_line += *missed;
      } else {
        EXPECT_EQ(frame["line"], "line " + std::to_string(next_line++));
      }
    }
  };
  int printed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPrintedPerRound; ++i) t.backend->append("s", "line " + std::to_string(printed++));
    (void)t.fan_out();
    take(100);
  }
  // It reads all there is once the console is quiet.
  for (int i = 0; i < 10 && t.fan_out() != ConsoleFollow::quiet; ++i) take(SIZE_MAX);
  take(SIZE_MAX);
  EXPECT_FALSE(t.peer.closing || t.peer.too_far_behind);
  EXPECT_GT(tally.notices, 0u);
  EXPECT_FALSE(tally.notice_pending || tally.notices_in_a_row);
  EXPECT_EQ(tally.accounted(), static_cast<std::uint64_t>(printed)) << tally.summary();
  EXPECT_EQ(t.peer.cursors["s"], static_cast<std::uint64_t>(printed));
}

// A line that could never fit in the queue's bytes is told as not shown; the lines around
// it go out.
TEST(ConsoleFanOut, ALineLongerThanHalfTheQueueIsToldNotShown) {
  FanOutPeer t(true, 4'096);
  t.backend->open("s");
  t.follow("s");
  t.backend->append("s", "before");
  t.backend->append("s", std::string(3'000, 'x'));
  t.backend->append("s", "after");
  EXPECT_EQ(t.fan_out(), ConsoleFollow::quiet);
  std::vector<std::string> lines;
  for (const auto& frame : t.drain_json()) lines.push_back(frame["line"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "[Vantrel] 1 console line was not shown here.", "after"}));
  EXPECT_EQ(t.peer.cursors["s"], 3u);
}

// The notice of the lines before a line goes into the queue together with that line or not
// at all: a queue with room for either but not both takes neither, and the line is owed; once
// the pump has taken what waited, the notice and the line go in, the lines told only once.
TEST(ConsoleFanOut, ANoticeGoesInWithItsLineOrNotAtAll) {
  FanOutPeer t(true, 4'096);
  t.backend->open("s");
  t.follow("s");
  t.backend->append("s", std::string(3'000, 'x'));
  const std::string after(1'500, 'a');
  t.backend->append("s", after);
  const std::string stamp = console_stamp_now();
  const std::size_t notice = console_frame_text("s", core::missed_console_lines_text(1), stamp).size();
  const std::size_t line = console_frame_text("s", after, stamp).size();
  // An answer waits that leaves room for the notice and the probe ahead of it, not the line.
  const std::string answer = json(std::string(4'096 - notice - line - 1, '-')).dump();
  ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::text_message(answer)), TrySend::sent);
  EXPECT_EQ(t.fan_out(), ConsoleFollow::owed);
  std::vector<std::string> lines;
  for (const auto& frame : t.drain_json()) {
    if (frame.contains("line")) lines.push_back(frame["line"]);
  }
  EXPECT_EQ(t.peer.cursors["s"], 0u);
  (void)t.fan_out();
  for (const auto& frame : t.drain_json()) lines.push_back(frame["line"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Vantrel] 1 console line was not shown here.", after}));
  EXPECT_EQ(t.peer.cursors["s"], 2u);
}

// A peer that answers probes is sent no more console text than its window while what it
// was sent waits unread, and a probe goes out behind it; once it has read it, the lines
// that would now reach it too late (its answers come back seven seconds after their probes)
// are told, and the recent ones shown.
TEST(ConsoleFanOut, APeerIsHeldToWhatItReadsAndToldTheLinesThatWouldComeTooLate) {
  using Clock = std::chrono::steady_clock;
  constexpr auto trip = 7s;  // leaves a line a second, with the margin, to reach it
  // The ticks' times: the lines' ages are what the ticks saw, whatever the clock says.
  const Clock::time_point start = Clock::now();
  FanOutPeer t;
  t.backend->open("s");
  t.follow("s");
  PeerDelivery& delivery = *t.peer.delivery;
  ASSERT_NO_FATAL_FAILURE(t.measured(start, trip));
  EXPECT_EQ(fan_out_console(t.peer, start), ConsoleFollow::quiet);
  // An answer it has not read yet fills its window.
  ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::text_message(std::string(delivery_floor_bytes, 'x'))),
            TrySend::sent);
  (void)t.drain();
  for (int i = 0; i < 5; ++i) t.backend->append("s", "old " + std::to_string(i));
  EXPECT_EQ(fan_out_console(t.peer, start), ConsoleFollow::held);
  std::vector<OutgoingMessage> held = t.drain();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].kind, OutgoingMessage::Kind::ping);
  EXPECT_TRUE(delivery.waiting_since(start));
  // The old lines grow older than a second while it reads: they would reach it too late,
  // yet the newest is the console's newest, which is shown however old, and waits.
  EXPECT_EQ(fan_out_console(t.peer, start + 1500ms), ConsoleFollow::held);
  for (int i = 0; i < 3; ++i) t.backend->append("s", "new " + std::to_string(i));
  EXPECT_EQ(fan_out_console(t.peer, start + 1600ms), ConsoleFollow::held);
  EXPECT_TRUE(t.drain().empty());
  // It answers a later probe, which answers the one behind what it was sent as well.
  const Clock::time_point answered_at = start + 1700ms;
  const std::string later = delivery.probe_payload();
  delivery.probe_queued(t.peer.outbox.bytes_put(), answered_at - trip);
  ASSERT_TRUE(delivery.answered(later, answered_at));
  EXPECT_EQ(delivery.waiting_since(answered_at), std::nullopt);
  EXPECT_EQ(fan_out_console(t.peer, answered_at), ConsoleFollow::quiet);
  std::vector<std::string> lines;
  for (const auto& frame : t.drain_json()) lines.push_back(frame["line"]);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[Vantrel] 5 console lines were not shown here.", "new 0", "new 1", "new 2"}));
  EXPECT_EQ(t.peer.cursors["s"], 8u);
}

// A peer whose pump has taken a notice while the lines after it wait in its outbox, and whose
// pace then falls so far that they would all reach it too late: the line right after that
// notice stays, so that the notice of those taken out comes after a line shown, never right
// behind the first; every line is shown or told once, in order.
TEST(ConsoleFanOut, TheLineAfterANoticeThePeerWasSentStaysWhenItsPaceFalls) {
  using Clock = std::chrono::steady_clock;
  constexpr auto trip = 7s;  // leaves a line a second, with the margin, to reach it
  const Clock::time_point start = Clock::now();
  FanOutPeer t;
  t.backend->open("s");
  t.follow("s");
  PeerDelivery& delivery = *t.peer.delivery;
  ASSERT_NO_FATAL_FAILURE(t.measured(start, trip));
  ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::text_message(std::string(delivery_floor_bytes, 'x'))),
            TrySend::sent);
  (void)t.drain();
  // Lines held back while it reads what it was sent grow too old; newer ones come.
  for (int i = 0; i < 5; ++i) t.backend->append("s", "old " + std::to_string(i));
  EXPECT_EQ(fan_out_console(t.peer, start), ConsoleFollow::held);
  (void)t.drain();
  EXPECT_EQ(fan_out_console(t.peer, start + 1500ms), ConsoleFollow::held);
  for (int i = 0; i < 3; ++i) t.backend->append("s", "new " + std::to_string(i));
  EXPECT_EQ(fan_out_console(t.peer, start + 1600ms), ConsoleFollow::held);
  const Clock::time_point answered_at = start + 1700ms;
  const std::string later = delivery.probe_payload();
  delivery.probe_queued(t.peer.outbox.bytes_put(), answered_at - trip);
  ASSERT_TRUE(delivery.answered(later, answered_at));
  EXPECT_EQ(fan_out_console(t.peer, answered_at), ConsoleFollow::quiet);
  // The pump takes the notice; the lines behind it wait while the peer's pace falls: a probe
  // behind them goes unanswered for twenty seconds.
  std::vector<std::string> lines;
  while (lines.empty()) {
    const std::vector<json> taken = t.drain_json(1);
    ASSERT_LE(taken.size(), 1u);
    ASSERT_GT(t.peer.outbox.queued(), 0u) << "no notice queued";
    if (!taken.empty()) lines.push_back(taken[0]["line"]);
  }
  ASSERT_EQ(lines[0], "[Vantrel] 5 console lines were not shown here.");
  delivery.probe_queued(t.peer.outbox.bytes_put(), answered_at);
  ASSERT_TRUE(delivery.shown_slow(answered_at + 20s));
  (void)fan_out_console(t.peer, answered_at + 20s);
  for (const auto& frame : t.drain_json()) lines.push_back(frame["line"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Vantrel] 5 console lines were not shown here.", "new 0",
                                             "[Vantrel] 1 console line was not shown here.", "new 2"}));
  EXPECT_EQ(t.peer.cursors["s"], 8u);
}

// While a peer is to read more of what it was sent before it is sent more, its ticks copy
// none of its console's lines (thousands a tick for a slow reader of a busy console, each
// passed over or left waiting): only how far the console has gone is read. Once it has read
// what it was sent, the lines too old are told and the recent ones shown.
TEST(ConsoleFanOut, APeerHeldToWhatItReadsIsNotReadItsConsoleMeanwhile) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  FanOutPeer t;
  t.backend->open("s");
  t.follow("s");
  PeerDelivery& delivery = *t.peer.delivery;
  ASSERT_NO_FATAL_FAILURE(t.measured(start, 1s));
  ASSERT_EQ(t.peer.outbox.try_send(OutgoingMessage::text_message(std::string(delivery_floor_bytes, 'x'))),
            TrySend::sent);
  (void)t.drain();
  for (int i = 0; i < 1'000; ++i) t.backend->append("s", "line " + std::to_string(i));
  const std::size_t read_before = t.backend->lines_read();
  for (int tick = 0; tick < 40; ++tick) {
    EXPECT_EQ(fan_out_console(t.peer, start + tick * 250ms), ConsoleFollow::held) << "tick " << tick;
  }
  EXPECT_EQ(t.backend->lines_read(), read_before);
  std::vector<OutgoingMessage> held = t.drain();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].kind, OutgoingMessage::Kind::ping);
  EXPECT_EQ(t.peer.cursors["s"], 0u);
  // It answers the probe behind what it was sent, quickly now.
  const Clock::time_point answered_at = start + 10s;
  ASSERT_TRUE(delivery.answered(held[0].text, answered_at));
  const std::string later = delivery.probe_payload();
  delivery.probe_queued(t.peer.outbox.bytes_put(), answered_at - 100ms);
  ASSERT_TRUE(delivery.answered(later, answered_at));
  t.backend->append("s", "new");
  (void)fan_out_console(t.peer, answered_at);
  std::vector<std::string> lines;
  for (const auto& frame : t.drain_json()) lines.push_back(frame["line"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Vantrel] 1,000 console lines were not shown here.", "new"}));
  EXPECT_EQ(t.peer.cursors["s"], 1'001u);
}

TEST(ConsoleFanOut, AClearedConsoleIsNoGap) {
  FanOutPeer t;
  t.backend->open("s");
  for (int i = 0; i < 10; ++i) t.backend->append("s", "old");
  t.follow("s", 3);
  t.backend->open("s");  // a restart
  t.backend->append("s", "after the restart");
  t.fan_out();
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
    t.fan_out();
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

// The device's server in front of a test console with server "s" open, and browsers that
// sign in and follow it while the console prints.
class BusyConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->open("s");
    backend->append("s", "before anyone followed");
  }

  void TearDown() override {
    stop_printing();
    stop_device_ws();
    set_device_ws_timings({});
  }

  void start(const DeviceWsTimings& timings = {}) {
    set_device_ws_timings(timings);
    auto ports = start_device_ws(service.config(backend));
    ASSERT_TRUE(ports.has_value()) << ports.error();
    port = ports->local_port;
  }

  // A browser signed in and following "s", its history and status read; it connects to
  // `through` when that is set (a link in front of the server's port), and answers the pings
  // it reads meanwhile when `answering` is set.
  std::optional<test::RawWsClient> follower(std::uint16_t through = 0, bool answering = false) {
    test::RawWsClient peer(through != 0 ? through : port);
    if (peer.upgrade() != 101) return std::nullopt;
    peer.send_text(json{{"type", "auth"}, {"token", service.issuer.token("u1")}}.dump());
    if (next_text(peer, answering) != json{{"type", "auth-ok"}}) return std::nullopt;
    peer.send_text(R"({"type":"subscribe-logs","serverId":"s"})");
    if (next_text(peer, answering).value("type", "") != "log-history") return std::nullopt;
    if (next_text(peer, answering).value("type", "") != "server-status") return std::nullopt;
    return peer;
  }

  // Prints "line 0" to "line <count - 1>" on a thread (each padded to `width` bytes with
  // '.'): about `rate` lines a second, or all at once when `rate` is 0; with `count` 0,
  // until stop_printing.
  void print(std::uint64_t count, std::uint64_t rate, std::size_t width = 0) {
    printer = std::thread([this, count, rate, width] {
      constexpr auto kStep = std::chrono::milliseconds(5);
      const std::uint64_t per_step = rate == 0 ? count : std::max<std::uint64_t>(1, rate / 200);
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t i = 0; (count == 0 || i < count) && !stop.load();) {
        std::vector<std::string> lines;
        for (const std::uint64_t end = i + per_step; i < end && (count == 0 || i < count); ++i) {
          lines.push_back(fmt::format("line {}", i));
          if (lines.back().size() < width) lines.back().resize(width, '.');
        }
        backend->append_all("s", std::move(lines));
        next += kStep;
        std::this_thread::sleep_until(next);
      }
    });
  }

  void stop_printing() {
    stop.store(true);
    if (printer.joinable()) printer.join();
  }

  // The next text message, or {"close": code, "reason": reason} for a close frame; null at
  // the end. Pings are answered when `answering` is set.
  static json next_text(test::RawWsClient& peer, bool answering = false) {
    while (true) {
      const auto read = peer.read_frame(test::long_wait);
      if (read.outcome != test::FrameOutcome::frame) return nullptr;
      if (read.frame.opcode == 9 && answering) peer.send_frame(10, read.frame.payload);
      if (read.frame.opcode == 1) return json::parse(read.frame.payload);
      if (read.frame.opcode == 8) {
        return json{{"close", read.frame.close_code().value_or(0)}, {"reason", read.frame.close_reason()}};
      }
    }
  }

  // What a browser saw of the console until it was shown `last`, reading every frame; it
  // pauses a millisecond after each `pace` frames when `pace` is set.
  static test::FollowedConsole follow_until(test::RawWsClient& peer, std::uint64_t last, int pace = 0) {
    return test::follow_console(
        [&peer]() -> std::expected<std::string, std::string> {
          const json frame = next_text(peer);
          if (!frame.is_object() || frame.value("type", "") != "log") return std::unexpected(frame.dump());
          return frame["line"].get<std::string>();
        },
        last, [](std::uint64_t i) { return fmt::format("line {}", i); }, pace);
  }

  test::DeviceWsService service{"s", "dev-1"};
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  std::uint16_t port = 0;
  test::DeviceWsLogCapture log;
  std::thread printer;
  std::atomic<bool> stop{false};
};

// A browser that reads every frame stays while its console prints faster than a line
// every half millisecond, or all at once more lines than the console keeps: each line is
// shown, or counted in a notice before the next line shown.
TEST_F(BusyConsole, AReaderThatKeepsUpIsNeverDropped) {
  struct Case {
    const char* label;
    std::uint64_t lines;
    std::uint64_t rate;  // lines a second; 0: at once
  };
  const Case cases[] = {
      {"10,000 lines a second for a second", 10'000, 10'000},
      {"one burst of 2,100 lines", 2'100, 0},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stop_printing();
    stop.store(false);
    // Each case follows its own lines: the console starts again (a server's restart), and
    // what the last one printed is no history to this one.
    backend->open("s");
    auto peer = follower();
    ASSERT_TRUE(peer);
    print(c.lines, c.rate);
    const test::FollowedConsole seen = follow_until(*peer, c.lines - 1);
    EXPECT_TRUE(seen.reached_last) << "instead: " << seen.ended_by << "; " << seen.tally.summary();
    EXPECT_EQ(seen.tally.accounted(), c.lines) << seen.tally.summary();
    EXPECT_FALSE(seen.tally.notices_in_a_row);
  }
  EXPECT_EQ(log.count("dropping"), 0u);
}

// A browser far away reads steadily but more slowly than its console prints: it is told
// what it missed, never dropped, and it catches up once the console is quiet.
TEST_F(BusyConsole, ASlowReaderIsToldWhatItMissedAndStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto peer = follower();
  ASSERT_TRUE(peer);
  // Its small window lets the server see how slowly it reads: at most 8 lines a
  // millisecond, while the console prints 200.
  peer->set_receive_buffer(16 * 1024);
  constexpr std::uint64_t kLines = 100'000;
  print(kLines, 200'000);
  const test::FollowedConsole seen = follow_until(*peer, kLines - 1, 8);
  EXPECT_TRUE(seen.reached_last) << "instead: " << seen.ended_by << "; " << seen.tally.summary();
  EXPECT_GT(seen.tally.notices, 0u);
  EXPECT_EQ(seen.tally.accounted(), kLines) << seen.tally.summary();
  EXPECT_FALSE(seen.tally.notices_in_a_row);
  EXPECT_EQ(log.count("dropping"), 0u);
}

// A browser on a slow link takes its lines a few kilobytes at a time: with megabytes in the
// kernel's buffers for it, one write would wait far longer than the patience, yet its
// connection acknowledges bytes all along. It stays, and what it is shown and told adds up.
TEST_F(BusyConsole, APeerOnASlowLinkIsNeverTakenForOneThatReadsNothing) {
  DeviceWsTimings timings;
  timings.read_patience = 3s;
  ASSERT_NO_FATAL_FAILURE(start(timings));
  test::TcpLink link(port, {.download_rate = 50'000});
  auto peer = follower(link.port());
  ASSERT_TRUE(peer);
  // Eight seconds of 20,000 lines a second: about 1.6 MB a second, of which the link
  // takes 50 kB.
  constexpr std::uint64_t kLines = 160'000;
  print(kLines, 20'000);
  const test::FollowedConsole seen = follow_until(*peer, kLines - 1);
  EXPECT_TRUE(seen.reached_last) << "instead: " << seen.ended_by << "; " << seen.tally.summary();
  EXPECT_GT(seen.tally.notices, 0u);
  EXPECT_EQ(seen.tally.accounted(), kLines) << seen.tally.summary();
  EXPECT_FALSE(seen.tally.notices_in_a_row);
  EXPECT_EQ(log.count("dropping"), 0u);
}

// A browser far away that takes a busy console's lines slowly is not taken for gone while
// its pong would wait behind what it still has to read; once it reads nothing more and
// still answers no ping, it is.
TEST_F(BusyConsole, APeerStillTakingItsLinesOutlivesPingRoundsItCannotAnswerYet) {
  DeviceWsTimings timings;
  timings.ping_period = 2s;
  ASSERT_NO_FATAL_FAILURE(start(timings));
  auto peer = follower();
  ASSERT_TRUE(peer);
  // The console prints 10,000 lines a second; the browser reads 4 frames a millisecond at
  // most and never answers a ping. Unanswered, the first ping would end it one round later:
  // it reads on for two rounds and a half after it.
  print(0, 10'000);
  std::optional<std::chrono::steady_clock::time_point> pinged;
  std::size_t frames = 0;
  while (!pinged || std::chrono::steady_clock::now() - *pinged < timings.ping_period * 5 / 2) {
    const auto read = peer->read_frame(test::long_wait);
    ASSERT_EQ(read.outcome, test::FrameOutcome::frame) << frames << " frames read";
    ASSERT_TRUE(read.frame.opcode == 1 || read.frame.opcode == 9) << read.frame.payload;
    if (read.frame.opcode == 9 && !pinged) pinged = std::chrono::steady_clock::now();
    if (++frames % 4 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(log.count("missed a ping round"), 0u);
  // With nothing more to take, it is ended.
  stop_printing();
  EXPECT_TRUE(log.wait_for("[DeviceWs] terminating a peer that missed a ping round", test::long_wait));
}

// A browser that stops reading while its console prints (it answered the pings it read
// before) is closed once a write, or the answer to a probe, has waited for it longer than
// the patience: the host says so at its default level, and the browser, reading again,
// finds whole frames, then a close with a code and the reason, then the orderly end of the
// connection (no reset).
TEST_F(BusyConsole, APeerThatReadsNothingIsClosedWithAReason) {
  DeviceWsTimings timings;
  timings.read_patience = 300ms;
  ASSERT_NO_FATAL_FAILURE(start(timings));
  auto peer = follower(0, true);
  ASSERT_TRUE(peer);
  // What it does not read fills its window and the server's buffers behind it.
  peer->set_receive_buffer(256 * 1024);
  std::atomic<bool> said{false};
  const std::string stderr_text = test::capture_stderr(
      [&] {
        // Long lines, so that a few of them fill the buffers.
        print(0, 2'000, 8'192);
        EXPECT_TRUE(test::eventually([&] { return said.load(); }));
        stop_printing();
      },
      [&](std::string_view line) {
        if (line.ends_with("] A browser read nothing for 0.3 seconds while messages waited for it; closing it.")) {
          said.store(true);
        }
      });
  ASSERT_TRUE(said.load()) << stderr_text;
  EXPECT_EQ(log.count("[DeviceWs] dropping a peer that reads nothing"), 1u);
  // It reads again: what the connection holds for it, then the close.
  test::expect_console_then_close(*peer, device_close_code, "too far behind");
}

// A client that reads everything once a second and answers only the latest ping of each
// read, as RFC 6455 lets it, keeps its place: its answer to the keep-alive, or to a later
// probe, confirms the probes before it. On a quiet console a probe and the keep-alive come
// in one read, the keep-alive last, with nothing after them for longer than the patience
// (its connection then acknowledges nothing either): each line here is printed a moment
// before a keep-alive is due, and the client reads just after it.
TEST_F(BusyConsole, AClientThatAnswersOnlyTheLatestPingKeepsItsPlace) {
  DeviceWsTimings timings;
  timings.ping_period = 5s;
  timings.read_patience = 3s;
  ASSERT_NO_FATAL_FAILURE(start(timings));
  struct Case {
    const char* label;
    std::uint64_t rate;  // lines a second; 0: one line before each keep-alive
  };
  const Case cases[] = {{"a quiet console", 0}, {"a busy console", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stop_printing();
    stop.store(false);
    // It signs in and subscribes, and answers the latest ping of its first read too.
    const auto upgraded = std::chrono::steady_clock::now();
    std::optional<test::RawWsClient> peer(std::in_place, port);
    ASSERT_EQ(peer->upgrade(), 101);
    peer->send_text(json{{"type", "auth"}, {"token", service.issuer.token("u1")}}.dump());
    peer->send_text(R"({"type":"subscribe-logs","serverId":"s"})");
    if (c.rate > 0) print(0, c.rate);
    std::uint64_t lines = 0;
    std::size_t answered = 0;
    for (int second = 1; second <= 16; ++second) {
      if (c.rate == 0 && second % 5 == 4) {
        // Printed while the client is busy, so that its next read takes the probe and the line
        // with the keep-alive behind them.
        std::this_thread::sleep_until(upgraded + std::chrono::seconds(second) + 400ms);
        backend->append("s", fmt::format("line {}", second));
        continue;
      }
      std::this_thread::sleep_until(upgraded + std::chrono::seconds(second) + 500ms);
      std::optional<std::string> last_ping;
      const auto drained_by = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < drained_by) {
        const auto got = peer->read_frame(50ms);
        if (got.outcome == test::FrameOutcome::timed_out) break;
        ASSERT_EQ(got.outcome, test::FrameOutcome::frame) << lines << " lines read";
        ASSERT_TRUE(got.frame.opcode == 1 || got.frame.opcode == 9)
            << got.frame.opcode << " " << got.frame.close_reason() << " after " << lines << " lines";
        if (got.frame.opcode == 9) last_ping = got.frame.payload;
        if (got.frame.opcode == 1) ++lines;
      }
      if (last_ping) {
        peer->send_frame(10, *last_ping);
        ++answered;
      }
    }
    EXPECT_GE(lines, 3u);
    EXPECT_GE(answered, 3u);
  }
  EXPECT_EQ(log.count("dropping"), 0u);
  EXPECT_EQ(log.count("missed a ping round"), 0u);
}

// A client that answers no ping while it signs in and subscribes, and every ping from then
// on, is measured from its first answer: over loopback at 2.5 kB a second its connection
// acknowledges nothing for seconds at a time, and only its answers show that it reads.
TEST_F(BusyConsole, AClientThatLeftItsFirstPingsUnansweredIsMeasuredByItsNextAnswers) {
  DeviceWsTimings timings;
  timings.read_patience = 4s;
  ASSERT_NO_FATAL_FAILURE(start(timings));
  test::PacedRelay relay(port, 2'500, test::PacedRelay::Mode::reader, test::PacedRelay::InProcess{});
  auto peer = follower(relay.port());
  ASSERT_TRUE(peer);
  print(0, 2'000, 100);
  std::uint64_t frames = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const auto got = peer->read_frame(test::long_wait);
    ASSERT_EQ(got.outcome, test::FrameOutcome::frame) << frames << " frames read";
    ASSERT_TRUE(got.frame.opcode == 1 || got.frame.opcode == 9)
        << got.frame.opcode << " " << got.frame.close_reason() << " after " << frames << " frames";
    if (got.frame.opcode == 9) peer->send_frame(10, got.frame.payload);
    ++frames;
  }
  stop_printing();
  EXPECT_GT(frames, 50u);
  EXPECT_EQ(log.count("dropping"), 0u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
