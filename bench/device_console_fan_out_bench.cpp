// Ten browsers following one console on the device WebSocket server while 100,000 lines are
// appended to it, beside a plain Beast server that writes the same frames straight to ten
// clients. The console tick is shortened to 1 ms so that ticks run back to back: the quarter
// second of the real tick is a pacing choice, not what is measured. Lines are appended in
// batches of at most 496 (one tick's worth) while every follower is less than 1,500 lines
// behind, so a reading follower never falls out of the console's 2,000-line history.
//
// With the eleventh peer, one more browser signs in and subscribes but never reads: it must
// be dropped without slowing the others, and the process's memory must stay flat.
//
// Then one browser that reads flat out follows a console that prints far faster than it can
// be sent, under the real timings: the lines a second it is shown, and that what it is
// shown and what it is told it missed add up to what was printed. Beside it, the same
// frames written by a plain Beast server to one client as fast as it takes them. And the
// fast reader against the plain server offered the same stream at the same rate, and flat
// out, in alternating rounds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "resident_memory.hpp"

#include "core/device_ws/protocol.hpp"
#include "core/text/time_stamp.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/console_tally.hpp"
#include "support/device_ws/service.hpp"
#include "support/test_console_backend.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace device_ws = vantrel::supervisor::device_ws;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr int fan_out_followers = 10;
constexpr std::uint64_t fan_out_lines = 100'000;
constexpr std::uint64_t fan_out_batch = 496;
constexpr std::uint64_t fan_out_window = 1'500;

std::string fan_out_line(std::uint64_t i) { return "[12:00:00 INFO]: [Server thread] line " + std::to_string(i); }

// One browser: a Beast client on its own socket, read synchronously on its own thread.
class BeastFollower {
 public:
  explicit BeastFollower(std::uint16_t port, int receive_buffer = 0) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
  }

  void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // Signs in, follows "srv" and takes its history and status.
  void follow(const std::string& token) {
    send({{"type", "auth"}, {"token", token}});
    if (json::parse(read()) != json{{"type", "auth-ok"}}) throw std::runtime_error("not signed in");
    send({{"type", "subscribe-logs"}, {"serverId", "srv"}});
    (void)read();  // log-history
    (void)read();  // server-status
  }
  // Whether the server has ended the connection: everything already sent is drained
  // (without the WebSocket layer) until the end of the stream, for at most `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    const int fd = ws_.next_layer().native_handle();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char scratch[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wanted{fd, POLLIN, 0};
      if (::poll(&wanted, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// Counts the "log" frames a follower gets until it has them all (or the connection ends).
std::thread start_counting(BeastFollower& follower, std::atomic<std::uint64_t>& received) {
  return std::thread([&follower, &received] {
    try {
      while (received.load() < fan_out_lines) {
        const std::string text = follower.read();
        if (text.find(R"("type":"log")") != std::string::npos) received.fetch_add(1);
      }
    } catch (const std::exception&) {
      // The connection ended: the count stays short.
    }
  });
}

void BM_DeviceConsoleFanOut(benchmark::State& state) {
  const bool stalled_peer = state.range(0) != 0;
  vantrel::test::DeviceWsService service("srv", "dev");

  for (auto _ : state) {
    auto backend = std::make_shared<vantrel::test::TestConsoleBackend>();
    backend->open("srv");
    device_ws::DeviceWsTimings timings;
    timings.console_tick = std::chrono::milliseconds(1);
    // The peer that never reads is closed soon after it stops taking bytes.
    timings.read_patience = std::chrono::seconds(1);
    timings.pump_grace = std::chrono::seconds(1);
    device_ws::set_device_ws_timings(timings);
    auto ports = device_ws::start_device_ws(service.config(backend));
    if (!ports) {
      state.SkipWithError(ports.error().c_str());
      return;
    }

    std::vector<std::unique_ptr<BeastFollower>> followers;
    for (int i = 0; i < fan_out_followers; ++i) {
      followers.push_back(std::make_unique<BeastFollower>(ports->local_port));
      followers.back()->follow(service.issuer.token(fmt::format("u{}", i)));
    }
    std::unique_ptr<BeastFollower> stalled;
    if (stalled_peer) {
      stalled = std::make_unique<BeastFollower>(ports->local_port, 4096);
      stalled->follow(service.issuer.token("stalled"));
    }
    std::vector<std::atomic<std::uint64_t>> received(fan_out_followers);
    std::vector<std::thread> readers;
    for (int i = 0; i < fan_out_followers; ++i) readers.push_back(start_counting(*followers[i], received[i]));

    const auto slowest = [&] {
      std::uint64_t least = fan_out_lines;
      for (const auto& count : received) least = std::min<std::uint64_t>(least, count.load());
      return least;
    };
    long rss_early = 0;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t appended = 0;
    while (appended < fan_out_lines) {
      if (appended + fan_out_batch - slowest() > fan_out_window) {
        std::this_thread::yield();
        continue;
      }
      const std::uint64_t batch = std::min(fan_out_batch, fan_out_lines - appended);
      for (std::uint64_t i = 0; i < batch; ++i) backend->append("srv", fan_out_line(appended + i));
      appended += batch;
      if (rss_early == 0 && appended >= fan_out_lines / 10) rss_early = vantrel::bench::resident_kib();
    }
    while (slowest() < fan_out_lines) std::this_thread::yield();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const long rss_late = vantrel::bench::resident_kib();
    state.SetIterationTime(took.count());

    for (auto& reader : readers) reader.join();
    if (stalled) state.counters["stalled_peer_dropped"] = stalled->ended_within(std::chrono::seconds(15)) ? 1 : 0;
    state.counters["lines_per_s"] = static_cast<double>(fan_out_lines) / took.count();
    state.counters["frames_per_s"] = static_cast<double>(fan_out_lines * fan_out_followers) / took.count();
    state.counters["rss_growth_kib"] = static_cast<double>(rss_late - rss_early);
    device_ws::stop_device_ws();
    device_ws::set_device_ws_timings({});
  }
}
BENCHMARK(BM_DeviceConsoleFanOut)
    ->ArgName("stalled_peer")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

constexpr std::uint64_t flood_lines = 300'000;
// The console prints this many lines every millisecond: 100,000 lines a second.
constexpr std::uint64_t flood_per_ms = 100;

// One browser that reads flat out follows a console printing 100,000 lines a second for
// three seconds, under the server's real timings. It reads until it is shown the last line.
void BM_DeviceConsoleFloodToOneBrowser(benchmark::State& state) {
  vantrel::test::DeviceWsService service("srv", "dev");

  for (auto _ : state) {
    auto backend = std::make_shared<vantrel::test::TestConsoleBackend>();
    backend->open("srv");
    device_ws::set_device_ws_timings({});
    auto ports = device_ws::start_device_ws(service.config(backend));
    if (!ports) {
      state.SkipWithError(ports.error().c_str());
      return;
    }
    BeastFollower follower(ports->local_port);
    follower.follow(service.issuer.token("reader"));

    const std::string last_line = fan_out_line(flood_lines - 1);
    vantrel::test::ConsoleTally tally;
    bool dropped = false;
    std::thread reader([&] {
      try {
        for (;;) {
          const json frame = json::parse(follower.read());
          if (frame.value("type", "") != "log") continue;
          const std::string line = frame["line"];
          (void)tally.take(line);
          if (line == last_line) break;
        }
      } catch (const std::exception& failure) {
        dropped = true;
        state.SkipWithError(failure.what());
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto next = started;
    for (std::uint64_t printed = 0; printed < flood_lines;) {
      std::vector<std::string> lines;
      for (const std::uint64_t end = printed + flood_per_ms; printed < end; ++printed) {
        lines.push_back(fan_out_line(printed));
      }
      backend->append_all("srv", std::move(lines));
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    reader.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    state.counters["shown_lines_per_s"] = static_cast<double>(tally.shown) / took.count();
    state.counters["printed_lines_per_s"] = static_cast<double>(flood_lines) / took.count();
    state.counters["shown"] = static_cast<double>(tally.shown);
    state.counters["told"] = static_cast<double>(tally.told);
    state.counters["notices"] = static_cast<double>(tally.notices);
    state.counters["shown_plus_told_is_printed"] = !dropped && tally.accounted() == flood_lines ? 1 : 0;
    device_ws::stop_device_ws();
  }
}
BENCHMARK(BM_DeviceConsoleFloodToOneBrowser)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A plain Beast server on two threads (as many as the device server's runtime has) that
// writes every frame to each of its ten clients as fast as they take them.
asio::awaitable<void> beast_broadcast_session(tcp::socket socket,
                                              std::shared_ptr<const std::vector<std::string>> frames) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [accepted] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;
  ws.text(true);
  for (const auto& frame : *frames) {
    auto [written, size] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (written) co_return;
  }
  (void)co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

void BM_PlainBeastBroadcastBaseline(benchmark::State& state) {
  const int follower_count = static_cast<int>(state.range(0));
  const std::string timestamp = "2026-12-15T00:00:00.000Z";
  auto frames = std::make_shared<std::vector<std::string>>();
  frames->reserve(fan_out_lines);
  for (std::uint64_t i = 0; i < fan_out_lines; ++i) {
    frames->push_back(vantrel::core::device_ws::log_line_json("srv", fan_out_line(i), timestamp).dump());
  }

  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<BeastFollower>> followers;
    std::vector<std::thread> connecting;
    followers.resize(follower_count);
    for (int i = 0; i < follower_count; ++i) {
      connecting.emplace_back([&, i] { followers[i] = std::make_unique<BeastFollower>(port); });
    }
    std::vector<tcp::socket> accepted;
    for (int i = 0; i < follower_count; ++i) accepted.push_back(acceptor.accept());
    const auto started = std::chrono::steady_clock::now();
    for (auto& socket : accepted)
      asio::co_spawn(io, beast_broadcast_session(std::move(socket), frames), asio::detached);
    std::thread second([&] { io.run(); });
    std::thread first([&] { io.run(); });
    for (auto& thread : connecting) thread.join();

    std::vector<std::atomic<std::uint64_t>> received(follower_count);
    std::vector<std::thread> readers;
    for (int i = 0; i < follower_count; ++i) readers.push_back(start_counting(*followers[i], received[i]));
    for (auto& reader : readers) reader.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    std::uint64_t delivered = 0;
    for (const auto& count : received) delivered += count.load();
    for (auto& follower : followers) follower.reset();
    first.join();
    second.join();
    state.counters["lines_per_s"] = static_cast<double>(fan_out_lines) / took.count();
    state.counters["frames_per_s"] = static_cast<double>(delivered) / took.count();
  }
}
BENCHMARK(BM_PlainBeastBroadcastBaseline)
    ->ArgName("followers")
    ->Arg(fan_out_followers)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The fast reader against a plain Beast server, offered the same stream: the console's lines
// as fan_out_line makes them, at the same rate (lines a second), or flat out (the console
// printing as fast as it can, the plain server writing as fast as its socket takes them), to
// one client that reads flat out. Rounds of each alternate, five of each, three seconds a
// round; a round counts the lines its client is shown. The plain server writes every line,
// each as a frame of its own, from a queue the printer fills (flat out: as it makes them).
constexpr auto fast_round = std::chrono::seconds(3);
constexpr int fast_rounds = 5;

// Prints lines on a thread: `rate` a second in steps of a millisecond, or flat out (0) in
// batches of 100; `print` takes each batch.
class RoundPrinter {
 public:
  RoundPrinter(std::uint64_t rate, std::function<void(std::vector<std::string>)> print)
      : thread_([this, rate, print = std::move(print)] {
          const auto began = std::chrono::steady_clock::now();
          std::uint64_t printed = 0;
          for (std::uint64_t step = 1; !stop_.load(); ++step) {
            const std::uint64_t due = rate == 0 ? printed + 100 : rate * step / 1'000;
            std::vector<std::string> lines;
            for (; printed < due; ++printed) lines.push_back(fan_out_line(printed));
            if (!lines.empty()) print(std::move(lines));
            if (rate == 0) {
              std::this_thread::yield();
            } else {
              std::this_thread::sleep_until(began + step * std::chrono::milliseconds(1));
            }
          }
        }) {}
  RoundPrinter(const RoundPrinter&) = delete;
  RoundPrinter& operator=(const RoundPrinter&) = delete;
  ~RoundPrinter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the console lines a client is shown (notices not counted) until it has read for
// one round, from its first line on; lines shown a second.
double lines_shown_a_second(BeastFollower& follower) {
  std::uint64_t shown = 0;
  std::optional<std::chrono::steady_clock::time_point> first;
  try {
    while (!first || std::chrono::steady_clock::now() - *first < fast_round) {
      const std::string text = follower.read();
      if (text.find(R"("type":"log")") == std::string::npos || text.find("[Vantrel] ") != std::string::npos) continue;
      if (!first) first = std::chrono::steady_clock::now();
      ++shown;
    }
  } catch (const std::exception&) {
    return 0;  // the connection ended
  }
  return static_cast<double>(shown) / std::chrono::duration<double>(fast_round).count();
}

double device_round(vantrel::test::DeviceWsService& service, std::uint64_t rate) {
  auto backend = std::make_shared<vantrel::test::TestConsoleBackend>();
  backend->open("srv");
  device_ws::set_device_ws_timings({});
  auto ports = device_ws::start_device_ws(service.config(backend));
  if (!ports) return 0;
  double shown = 0;
  {
    BeastFollower follower(ports->local_port);
    follower.follow(service.issuer.token("reader"));
    RoundPrinter printer(rate, [&](std::vector<std::string> lines) { backend->append_all("srv", std::move(lines)); });
    shown = lines_shown_a_second(follower);
  }
  device_ws::stop_device_ws();
  return shown;
}

double beast_round(std::uint64_t rate) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::mutex lock;  // guards `queue` and `stopping`
  std::condition_variable queued;
  std::deque<std::string> queue;
  bool stopping = false;
  std::thread writer([&] {
    boost::system::error_code error;
    websocket::stream<tcp::socket> ws(io);
    acceptor.accept(ws.next_layer(), error);
    if (!error) ws.accept(error);
    ws.text(true);
    std::uint64_t made = 0;
    std::string stamp = vantrel::core::format_utc_timestamp(std::chrono::system_clock::now());
    while (!error) {
      std::string frame;
      if (rate == 0) {
        if (made % 100 == 0) stamp = vantrel::core::format_utc_timestamp(std::chrono::system_clock::now());
        frame = vantrel::core::device_ws::log_line_json("srv", fan_out_line(made++), stamp).dump();
        std::lock_guard guard(lock);
        if (stopping) break;
      } else {
        std::unique_lock guard(lock);
        queued.wait(guard, [&] { return stopping || !queue.empty(); });
        if (stopping) break;
        frame = std::move(queue.front());
        queue.pop_front();
      }
      ws.write(asio::buffer(frame), error);
    }
    beast::get_lowest_layer(ws).close(error);
  });
  double shown = 0;
  {
    BeastFollower follower(acceptor.local_endpoint().port());
    std::optional<RoundPrinter> printer;
    if (rate > 0) {
      printer.emplace(rate, [&](std::vector<std::string> lines) {
        const std::string stamp = vantrel::core::format_utc_timestamp(std::chrono::system_clock::now());
        std::lock_guard guard(lock);
        for (const auto& line : lines)
          queue.push_back(vantrel::core::device_ws::log_line_json("srv", line, stamp).dump());
        queued.notify_one();
      });
    }
    shown = lines_shown_a_second(follower);
    printer.reset();
    {
      std::lock_guard guard(lock);
      stopping = true;
      queued.notify_one();
    }
  }
  writer.join();
  return shown;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_FastReaderAgainstPlainBeastOnTheSameStream(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  vantrel::test::DeviceWsService service("srv", "dev");
  std::vector<double> device;
  std::vector<double> beast;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < fast_rounds; ++round) {
      device.push_back(device_round(service, rate));
      beast.push_back(beast_round(rate));
      ratios.push_back(beast.back() > 0 ? device.back() / beast.back() : 0);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["device_median_lines_per_s"] = median_of(device);
  state.counters["beast_median_lines_per_s"] = median_of(beast);
  state.counters["ratio_median"] = median_of(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_FastReaderAgainstPlainBeastOnTheSameStream)
    ->ArgName("lines_per_s")
    ->Arg(100'000)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
