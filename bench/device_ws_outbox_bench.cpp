// A peer that never reads while its messages pile up, beside one that reads: the outbox keeps what
// the slow peer costs bounded (it is dropped), and the reading peer's memory stays flat however
// many messages pass. The baseline writes the same messages to the reading peer straight through
// the WebSocket layer, without the outbox and pump.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "resident_memory.hpp"

#include "supervisor/device_ws/peer/pump.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/peer/state.hpp"
#include "supervisor/log/levelled.hpp"
#include "support/device_ws/pair.hpp"

namespace {

namespace asio = boost::asio;
using vantrel::test::FrameOutcome;
using vantrel::test::WebSocketPair;
namespace device_ws = vantrel::supervisor::device_ws;

constexpr int message_count = 100'000;
constexpr int early_mark = 10'000;

nlohmann::json console_line(int i) {
  return {{"line", "[12:00:00 INFO]: line " + std::to_string(i)}, {"serverId", "srv"}, {"type", "log"}};
}

// Counts the text frames the reading client gets until `expected` have come.
std::thread start_reader(WebSocketPair& pair, std::atomic<int>& received, int expected) {
  return std::thread([&pair, &received, expected] {
    while (received.load() < expected) {
      auto frame = pair.client().read_frame(std::chrono::seconds(30));
      if (frame.outcome != FrameOutcome::frame) break;
      if (frame.frame.opcode == 1) ++received;
    }
  });
}

void BM_OutboxSlowPeerBesideReadingPeer(benchmark::State& state) {
  for (auto _ : state) {
    WebSocketPair slow;
    WebSocketPair reading;
    slow.client().shrink_receive_buffer();
    std::atomic<int> received{0};
    std::thread reader = start_reader(reading, received, message_count);

    // The slow peer: messages go in until its outbox refuses one, which drops it.
    int slow_queued = 0;
    bool slow_dropped = slow.run([&]() -> asio::awaitable<bool> {
      device_ws::PeerState peer;
      device_ws::PeerOutbox outbox = device_ws::make_peer_outbox(slow.strand());
      peer.outbox = std::move(outbox.sender);
      auto pump = device_ws::start_peer_pump(slow.strand(), slow.server(), std::move(outbox.receiver));
      for (int i = 0; i < message_count && !peer.closing && !peer.too_far_behind; ++i) {
        device_ws::queue_peer_json(peer, console_line(i));
        ++slow_queued;
        if (i % 256 == 0) co_await asio::post(slow.strand(), asio::use_awaitable);
      }
      pump->abort();
      co_return peer.closing || peer.too_far_behind;
    });

    // The reading peer: every message, paced by the room its outbox has.
    long rss_early = 0;
    long rss_late = 0;
    reading.run([&]() -> asio::awaitable<void> {
      device_ws::PeerState peer;
      device_ws::PeerOutbox outbox = device_ws::make_peer_outbox(reading.strand());
      peer.outbox = std::move(outbox.sender);
      auto pump = device_ws::start_peer_pump(reading.strand(), reading.server(), std::move(outbox.receiver));
      for (int i = 0; i < message_count; ++i) {
        while (peer.outbox.queued() >= device_ws::peer_outbox_capacity - 16) {
          co_await asio::post(reading.strand(), asio::use_awaitable);
        }
        device_ws::queue_peer_json(peer, console_line(i));
        if (i + 1 == early_mark) rss_early = vantrel::bench::resident_kib();
      }
      while (received.load() < message_count) co_await asio::post(reading.strand(), asio::use_awaitable);
      rss_late = vantrel::bench::resident_kib();
      pump->abort();
    });
    reader.join();
    state.counters["slow_dropped"] = slow_dropped ? 1 : 0;
    state.counters["slow_queued"] = slow_queued;
    state.counters["delivered"] = received.load();
    state.counters["rss_growth_kib"] = static_cast<double>(rss_late - rss_early);
  }
}
BENCHMARK(BM_OutboxSlowPeerBesideReadingPeer)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DirectWritesBaseline(benchmark::State& state) {
  for (auto _ : state) {
    WebSocketPair reading;
    std::atomic<int> received{0};
    std::thread reader = start_reader(reading, received, message_count);
    long rss_early = 0;
    long rss_late = 0;
    reading.run([&]() -> asio::awaitable<void> {
      auto& ws = *reading.server();
      ws.text(true);
      for (int i = 0; i < message_count; ++i) {
        const std::string text = console_line(i).dump();
        co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (i + 1 == early_mark) rss_early = vantrel::bench::resident_kib();
      }
      rss_late = vantrel::bench::resident_kib();
    });
    reader.join();
    state.counters["delivered"] = received.load();
    state.counters["rss_growth_kib"] = static_cast<double>(rss_late - rss_early);
  }
}
BENCHMARK(BM_DirectWritesBaseline)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
