// One browser on a slow link (20 kB a second, a phone's or a satellite's) follows a console
// that prints 2,000 lines a second for two minutes, under the server's real timings: whether
// it is ever closed, whether what it is shown and what it is told it missed add up to what
// was printed, and how old the lines it is shown while the console prints are when it reads
// them. The link is a relay in user space that passes on what the server sends at that
// rate; it holds what it has not passed on yet in the kernel's own receive buffer (about
// six seconds of the link), or in one of 16 KiB (the kernel doubles it).
//
// Beside it, the same console and link with a plain Beast server that writes every line to
// the browser as it is printed: nothing is skipped, so the lines pile up in its queue and in
// the kernel's buffers and the browser falls further behind every second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/time_stamp.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/console_tally.hpp"
#include "support/device_ws_service.hpp"
#include "support/raw_ws_client.hpp"
#include "support/tcp_link.hpp"
#include "support/test_console_backend.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace device_ws = vantrel::supervisor::device_ws;
using tcp = asio::ip::tcp;
using SlowLinkClock = std::chrono::steady_clock;

constexpr std::uint64_t slow_link_rate = 20'000;    // bytes a second
constexpr std::uint64_t slow_console_rate = 2'000;  // lines a second

std::string slow_line(std::uint64_t i) { return "[12:00:00 INFO]: [Server thread] line " + std::to_string(i); }

// The number of a line slow_line made.
std::optional<std::uint64_t> slow_line_number(const std::string& line) {
  const auto at = line.rfind(' ');
  if (at == std::string::npos || !line.starts_with("[12:00:00 INFO]: [Server thread] line ")) return std::nullopt;
  return std::stoull(line.substr(at + 1));
}

// A console that prints `slow_console_rate` lines a second, in steps of 5 ms, for `lasting`,
// and remembers when it printed each line.
class TimedConsole {
 public:
  explicit TimedConsole(std::chrono::seconds lasting)
      : total_(slow_console_rate * static_cast<std::uint64_t>(lasting.count())),
        printed_at_(std::make_unique<std::atomic<SlowLinkClock::rep>[]>(total_)) {}

  // Prints on a thread of its own, handing each step's lines to `print`.
  void start(std::function<void(std::vector<std::string>)> print) {
    thread_ = std::thread([this, print = std::move(print)] {
      constexpr auto step = std::chrono::milliseconds(5);
      constexpr std::uint64_t per_step = slow_console_rate / 200;
      auto next = SlowLinkClock::now();
      for (std::uint64_t i = 0; i < total_;) {
        std::vector<std::string> lines;
        const SlowLinkClock::rep now = SlowLinkClock::now().time_since_epoch().count();
        for (const std::uint64_t end = std::min(i + per_step, total_); i < end; ++i) {
          printed_at_[i].store(now);
          lines.push_back(slow_line(i));
        }
        print(std::move(lines));
        printed_.store(i);
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] bool done() const { return printed_.load() == total_; }
  // How long ago line `i` was printed.
  [[nodiscard]] std::chrono::duration<double> age(std::uint64_t i) const {
    return SlowLinkClock::now() - SlowLinkClock::time_point(SlowLinkClock::duration(printed_at_[i].load()));
  }

 private:
  std::uint64_t total_;
  std::unique_ptr<std::atomic<SlowLinkClock::rep>[]> printed_at_;
  std::atomic<std::uint64_t> printed_{0};
  std::thread thread_;
};

// What the browser got: lines shown and told, how old the lines shown were, and how it ended.
struct SlowReading {
  vantrel::test::ConsoleTally tally;
  bool closed = false;  // a close frame, or the end of the connection
  bool in_order = true;
  double oldest_s = 0;   // the oldest a line shown while the console printed was when read
  double age_sum_s = 0;  // over the lines shown while the console printed
  std::uint64_t aged = 0;
  double last_age_s = 0;      // of the last line shown while the console printed
  std::uint64_t reached = 0;  // lines printed that were shown or told
};

// Reads console frames until the browser has been shown or told of the console's last line,
// or `limit` passes, or the connection ends.
SlowReading read_slowly(vantrel::test::RawWsClient& browser, const TimedConsole& console,
                        SlowLinkClock::duration limit) {
  SlowReading seen;
  const auto until = SlowLinkClock::now() + limit;
  while (seen.reached < console.total() && SlowLinkClock::now() < until) {
    const auto read = browser.read_frame(std::chrono::seconds(5));
    if (read.outcome == vantrel::test::FrameOutcome::timed_out) continue;
    if (read.outcome != vantrel::test::FrameOutcome::frame || read.frame.opcode == 8) {
      seen.closed = true;
      break;
    }
    if (read.frame.opcode != 1) continue;
    const nlohmann::json frame = nlohmann::json::parse(read.frame.payload, nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "log") continue;
    const std::string line = frame["line"];
    if (const auto missed = seen.tally.take(line)) {
      seen.reached += *missed;
      continue;
    }
    const auto number = slow_line_number(line);
    if (!number || *number != seen.reached) seen.in_order = false;
    if (!number) continue;
    seen.reached = *number + 1;
    const double age = console.age(*number).count();
    // Once the console is quiet its last lines are shown at the link's pace, however old.
    if (!console.done()) {
      seen.oldest_s = std::max(seen.oldest_s, age);
      seen.age_sum_s += age;
      ++seen.aged;
      seen.last_age_s = age;
    }
  }
  return seen;
}

void report(benchmark::State& state, const SlowReading& seen, const TimedConsole& console) {
  state.counters["closed"] = seen.closed ? 1 : 0;
  state.counters["shown"] = static_cast<double>(seen.tally.shown);
  state.counters["told"] = static_cast<double>(seen.tally.told);
  state.counters["printed"] = static_cast<double>(console.total());
  state.counters["shown_plus_told_is_printed"] =
      seen.in_order && !seen.closed && seen.tally.accounted() == console.total() ? 1 : 0;
  state.counters["oldest_line_shown_s"] = seen.oldest_s;
  state.counters["mean_line_age_s"] = seen.aged == 0 ? 0 : seen.age_sum_s / static_cast<double>(seen.aged);
  state.counters["last_line_age_s"] = seen.last_age_s;
}

// The device's server, its real timings, and the browser behind the slow link; reads while
// the console prints and then until it has been shown its last line.
void BM_DeviceConsoleToABrowserOnASlowLink(benchmark::State& state) {
  const std::chrono::seconds lasting(state.range(0));
  const int relay_buffer = static_cast<int>(state.range(1));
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
    vantrel::test::TcpLink link(ports->local_port,
                                {.download_rate = slow_link_rate, .server_receive_buffer = relay_buffer});
    vantrel::test::RawWsClient browser(link.port());
    if (browser.upgrade() != 101) {
      state.SkipWithError("no upgrade");
      return;
    }
    browser.send_text(nlohmann::json{{"type", "auth"}, {"token", service.issuer.token("far")}}.dump());
    browser.send_text(R"({"type":"subscribe-logs","serverId":"srv"})");
    for (const char* answer : {"auth-ok", "log-history", "server-status"}) {
      const auto read = browser.read_frame(std::chrono::seconds(10));
      if (nlohmann::json::parse(read.frame.payload, nullptr, false).value("type", "") != answer) {
        state.SkipWithError("not following");
        return;
      }
    }
    TimedConsole console(lasting);
    const auto started = SlowLinkClock::now();
    console.start([&](std::vector<std::string> lines) { backend->append_all("srv", std::move(lines)); });
    const SlowReading seen = read_slowly(browser, console, lasting + std::chrono::seconds(60));
    console.join();
    state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - started).count());
    report(state, seen, console);
    state.counters["link_bytes"] = static_cast<double>(link.downloaded());
    device_ws::stop_device_ws();
  }
}
BENCHMARK(BM_DeviceConsoleToABrowserOnASlowLink)
    ->ArgNames({"seconds", "relay_buffer"})
    ->Args({120, 0})
    ->Args({120, 16 * 1024})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A plain Beast server that writes every line to its one client as the console prints it,
// from a queue of its own, as fast as the socket takes them.
class PlainBeastFollower {
 public:
  PlainBeastFollower() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~PlainBeastFollower() { stop(); }

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts the one client and writes from then on.
  void start() {
    writer_ = std::thread([this] {
      boost::system::error_code error;
      websocket::stream<tcp::socket> ws(io_);
      acceptor_.accept(ws.next_layer(), error);
      if (!error) ws.accept(error);
      ws.text(true);
      // Until the client has gone, or the server stops.
      while (!error) {
        std::string frame;
        {
          std::unique_lock guard(lock_);
          queued_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
          if (stopping_) break;
          frame = std::move(queue_.front());
          queue_.pop_front();
        }
        ws.write(asio::buffer(frame), error);
      }
      boost::beast::get_lowest_layer(ws).close(error);
    });
  }
  void print(std::vector<std::string> lines) {
    const std::string stamp = vantrel::core::format_utc_timestamp(std::chrono::system_clock::now());
    std::lock_guard guard(lock_);
    for (const auto& line : lines) queue_.push_back(vantrel::core::device_ws::log_line_json("srv", line, stamp).dump());
    queued_.notify_one();
  }
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      queued_.notify_one();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (writer_.joinable()) writer_.join();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex lock_;  // guards queue_ and stopping_
  std::condition_variable queued_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

void BM_PlainBeastToABrowserOnASlowLinkBaseline(benchmark::State& state) {
  const std::chrono::seconds lasting(state.range(0));
  for (auto _ : state) {
    PlainBeastFollower server;
    server.start();
    vantrel::test::TcpLink link(server.port(), {.download_rate = slow_link_rate});
    vantrel::test::RawWsClient browser(link.port());
    if (browser.upgrade() != 101) {
      state.SkipWithError("no upgrade");
      return;
    }
    TimedConsole console(lasting);
    const auto started = SlowLinkClock::now();
    console.start([&](std::vector<std::string> lines) { server.print(std::move(lines)); });
    // Only while the console prints: the backlog it leaves would take hours to read.
    const SlowReading seen = read_slowly(browser, console, lasting);
    console.join();
    state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - started).count());
    report(state, seen, console);
    state.counters["link_bytes"] = static_cast<double>(link.downloaded());
    browser.reset();
    server.stop();
  }
}
BENCHMARK(BM_PlainBeastToABrowserOnASlowLinkBaseline)
    ->ArgName("seconds")
    ->Arg(30)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
