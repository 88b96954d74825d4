#include "supervisor/device_ws/console/history_snapshots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/device_ws/log.hpp"
#include "support/device_ws/service.hpp"
#include "support/live_heap.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Peers that open a console within a moment of each other are given the same copy of its
// history, as long as the console still holds every line printed since and not too many; a
// copy that is older, or one the console has gone far past, or past a restart, is taken
// afresh, and a copy no peer holds is not kept.
TEST(ConsoleSnapshots, PeersOpeningAConsoleWithinAMomentShareOneCopy) {
  test::TestConsoleBackend backend;
  backend.open("s");
  for (int i = 0; i < 2'000; ++i) backend.append("s", fmt::format("line {}", i));
  ConsoleSnapshots snapshots;
  const Clock::time_point start = Clock::now();
  const auto first = snapshots.take(backend, "s", start);
  ASSERT_EQ(first->lines.size(), 2'000u);
  EXPECT_EQ(first->first, 0u);
  EXPECT_EQ(first->next, 2'000u);
  EXPECT_EQ(first->lines.back(), "line 1999");
  EXPECT_EQ(snapshots.take(backend, "s", start + 100ms), first);
  for (int i = 0; i < static_cast<int>(console_snapshot_reuse_lines); ++i) backend.append("s", "more");
  EXPECT_EQ(snapshots.take(backend, "s", start + 200ms), first);
  backend.append("s", "one too many");
  const auto second = snapshots.take(backend, "s", start + 300ms);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->next, 2'501u);
  EXPECT_EQ(second->first, 501u);
  const auto third = snapshots.take(backend, "s", start + 300ms + console_snapshot_reuse + 1ms);
  EXPECT_NE(third, second);
  backend.open("s");  // a restart: the copy's lines went with it
  auto after_restart = snapshots.take(backend, "s", start + 2s);
  EXPECT_NE(after_restart, third);
  EXPECT_TRUE(after_restart->lines.empty());
  // A copy nobody holds any more is not kept.
  const std::weak_ptr<const ConsoleSnapshot> let_go = after_restart;
  after_restart.reset();
  EXPECT_TRUE(let_go.expired());
}

// A storm of sessions: 200 browsers signed in on seven accounts subscribe to four full
// consoles that print 2,000 lines a second, and unsubscribe a quarter of a second later,
// twice a second, reading all they are sent. What they hold meanwhile is a few copies of
// each history in all, not one for each browser and console (about 200 KiB each, 160 MiB
// for these); and once they leave, what they held is given back.
TEST(SessionStorm, SessionsOpeningFullConsolesShareTheirHistoriesAndGiveBackWhatTheyHeld) {
  const std::vector<std::string> consoles = {"s1", "s2", "s3", "s4"};
  test::DeviceWsService service(consoles, "dev-1");
  auto backend = std::make_shared<test::TestConsoleBackend>();
  test::DeviceWsLogCapture log;
  for (const auto& id : consoles) {
    backend->open(id);
    std::vector<std::string> lines;
    for (int i = 0; i < 2'000; ++i) lines.push_back(fmt::format("[12:00:00 INFO]: {} line {:>76}", id, i));
    backend->append_all(id, std::move(lines));
  }
  auto started = start_device_ws(service.config(backend));
  ASSERT_TRUE(started.has_value()) << started.error();
  std::atomic<bool> stop{false};
  std::thread printer([&] {
    std::uint64_t printed = 0;
    const Clock::time_point began = Clock::now();
    for (std::uint64_t step = 1; !stop.load(); ++step) {
      for (const auto& id : consoles) {
        std::vector<std::string> lines;
        for (int i = 0; i < 10; ++i) lines.push_back(fmt::format("[12:00:01 INFO]: {} new {:>77}", id, printed + i));
        backend->append_all(id, std::move(lines));
      }
      printed += 10;
      std::this_thread::sleep_until(began + step * 5ms);
    }
  });

  constexpr std::size_t kSessions = 200;
  constexpr std::size_t kReaders = 8;
  // Signed in, seven accounts among them.
  std::vector<std::unique_ptr<test::RawWsClient>> browsers;
  for (std::size_t i = 0; i < kSessions; ++i) {
    browsers.push_back(std::make_unique<test::RawWsClient>(started->local_port));
    ASSERT_EQ(browsers.back()->upgrade(), 101);
    browsers.back()->send_text(
        json{{"type", "auth"}, {"token", service.issuer.token(fmt::format("u{}", i % 7))}}.dump());
  }
  for (auto& browser : browsers) {
    for (;;) {
      const auto read = browser->read_frame(test::long_wait);
      ASSERT_EQ(read.outcome, test::FrameOutcome::frame);
      if (read.frame.opcode == 9) browser->send_frame(10, read.frame.payload);
      if (read.frame.opcode == 1) {
        ASSERT_EQ(json::parse(read.frame.payload), (json{{"type", "auth-ok"}}));
        break;
      }
    }
  }
  const std::size_t heap_before = test::live_heap_bytes();

  // Each reader thread looks after its share of the browsers: every half second they all
  // subscribe to the four consoles, a quarter of a second later they all unsubscribe, and
  // in between everything they are sent is read.
  constexpr auto kStorm = 8s;
  const Clock::time_point storm_start = Clock::now() + 100ms;
  std::atomic<std::size_t> heap_most{heap_before};
  std::atomic<std::size_t> ended{0};
  std::mutex first_end_lock;  // guards `first_end`
  std::string first_end;
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<test::RawWsClient*> mine;
      for (std::size_t i = r; i < kSessions; i += kReaders) mine.push_back(browsers[i].get());
      std::size_t half = 0;
      while (Clock::now() < storm_start + kStorm) {
        const Clock::time_point subscribe_at = storm_start + half * 500ms;
        const Clock::time_point unsubscribe_at = subscribe_at + 250ms;
        for (const auto* type : {"subscribe-logs", "unsubscribe-logs"}) {
          std::this_thread::sleep_until(std::string(type) == "subscribe-logs" ? subscribe_at : unsubscribe_at);
          for (auto* browser : mine) {
            for (const auto& id : consoles) browser->send_text(json{{"type", type}, {"serverId", id}}.dump());
          }
          const Clock::time_point until = std::string(type) == "subscribe-logs" ? unsubscribe_at : subscribe_at + 500ms;
          do {
            for (auto* browser : mine) {
              for (int frames = 0; frames < 64; ++frames) {
                const auto read = browser->read_frame(0ms);
                if (read.outcome == test::FrameOutcome::timed_out) break;
                if (read.outcome == test::FrameOutcome::ended || read.frame.opcode == 8) {
                  if (ended.fetch_add(1) == 0) {
                    std::lock_guard guard(first_end_lock);
                    first_end = read.outcome == test::FrameOutcome::ended
                                    ? "the end of the connection"
                                    : fmt::format("a close {} {}", read.frame.close_code().value_or(0),
                                                  read.frame.close_reason());
                  }
                  break;
                }
                if (read.frame.opcode == 9) browser->send_frame(10, read.frame.payload);
              }
            }
            std::size_t seen = heap_most.load();
            const std::size_t now = test::live_heap_bytes();
            while (now > seen && !heap_most.compare_exchange_weak(seen, now)) {
            }
          } while (Clock::now() < until);
        }
        ++half;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(ended.load(), 0u) << "the first by " << first_end;
  EXPECT_EQ(log.count("dropping"), 0u) << fmt::format("{}", fmt::join(log.matching("dropping"), "; "));
  const std::size_t growth = heap_most.load() - heap_before;
  // A few copies of each history, the sessions' queues and the sanitizer's room around each
  // allocation: far below a copy for each session and console.
  EXPECT_LT(growth, 48u * 1024 * 1024) << growth / 1024 << " KiB more at the most than before";

  // They leave: what they held is given back.
  browsers.clear();
  EXPECT_TRUE(log.wait_for("sessions open at once have ended; their memory is given back", test::long_wait));
  EXPECT_TRUE(test::eventually([&] { return test::live_heap_bytes() < heap_before + 16u * 1024 * 1024; }))
      << (test::live_heap_bytes() - heap_before) / 1024 << " KiB more than before";
  stop.store(true);
  printer.join();
  stop_device_ws();
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
