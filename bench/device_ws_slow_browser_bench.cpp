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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/text/time_stamp.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/console_tally.hpp"
#include "support/device_ws/authority.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/device_ws/service.hpp"
#include "support/device_ws/stamped_console.hpp"
#include "support/paced_relay.hpp"
#include "support/raw_ws_client.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"
#include "support/test_console_backend.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace device_ws = vantrel::supervisor::device_ws;
using tcp = asio::ip::tcp;
using SlowLinkClock = std::chrono::steady_clock;

constexpr std::uint64_t slow_link_rate = 20'000;    // bytes a second
constexpr std::uint64_t slow_console_rate = 2'000;  // lines a second

// Line `i`, padded before its number to `width` bytes when that is longer.
std::string slow_line(std::uint64_t i, std::size_t width = 0) {
  std::string line = "[12:00:00 INFO]: [Server thread] line ";
  const std::string number = std::to_string(i);
  if (width > line.size() + number.size() + 1) line += std::string(width - line.size() - number.size() - 1, '.') + ' ';
  return line + number;
}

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
  explicit TimedConsole(std::chrono::seconds lasting, std::uint64_t rate = slow_console_rate, std::size_t width = 0)
      : rate_(rate),
        width_(width),
        total_(rate * static_cast<std::uint64_t>(lasting.count())),
        printed_at_(std::make_unique<std::atomic<SlowLinkClock::rep>[]>(total_)) {}

  // Prints on a thread of its own, handing each step's lines to `print`.
  void start(std::function<void(std::vector<std::string>)> print) {
    thread_ = std::thread([this, print = std::move(print)] {
      constexpr auto step = std::chrono::milliseconds(5);
      auto next = SlowLinkClock::now();
      for (std::uint64_t i = 0, steps = 1; i < total_; ++steps) {
        std::vector<std::string> lines;
        const SlowLinkClock::rep now = SlowLinkClock::now().time_since_epoch().count();
        for (const std::uint64_t end = std::min(rate_ * steps / 200, total_); i < end; ++i) {
          printed_at_[i].store(now);
          lines.push_back(slow_line(i, width_));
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
  [[nodiscard]] std::uint64_t printed() const { return printed_.load(); }
  // How long ago line `i` was printed.
  [[nodiscard]] std::chrono::duration<double> age(std::uint64_t i) const {
    return SlowLinkClock::now() - SlowLinkClock::time_point(SlowLinkClock::duration(printed_at_[i].load()));
  }

 private:
  std::uint64_t rate_;
  std::size_t width_;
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

// The next text message a browser reads: a message, nothing yet (the wait ran out), or the
// end of the connection (a close, or the end of the stream).
struct BrowserRead {
  enum class Outcome { text, waiting, ended } outcome = Outcome::waiting;
  std::string text;
};

// Reads from a bare client, answering each ping with a pong when `answer_pings` is set (as
// a browser does).
std::function<BrowserRead()> raw_reads(vantrel::test::RawWsClient& browser, bool answer_pings) {
  return [&browser, answer_pings] {
    const auto read = browser.read_frame(std::chrono::seconds(5));
    if (read.outcome == vantrel::test::FrameOutcome::timed_out) return BrowserRead{};
    if (read.outcome != vantrel::test::FrameOutcome::frame || read.frame.opcode == 8) {
      return BrowserRead{.outcome = BrowserRead::Outcome::ended, .text = {}};
    }
    if (read.frame.opcode == 9 && answer_pings) browser.send_frame(10, read.frame.payload);
    if (read.frame.opcode != 1) return BrowserRead{};
    return BrowserRead{.outcome = BrowserRead::Outcome::text, .text = read.frame.payload};
  };
}

// Reads console frames until the browser has been shown or told of the console's last line,
// or `limit` passes, or the connection ends.
SlowReading read_slowly(const std::function<BrowserRead()>& next, const TimedConsole& console,
                        SlowLinkClock::duration limit) {
  SlowReading seen;
  const auto until = SlowLinkClock::now() + limit;
  while (seen.reached < console.total() && SlowLinkClock::now() < until) {
    const BrowserRead read = next();
    if (read.outcome == BrowserRead::Outcome::waiting) continue;
    if (read.outcome == BrowserRead::Outcome::ended) {
      seen.closed = true;
      break;
    }
    const nlohmann::json frame = nlohmann::json::parse(read.text, nullptr, false);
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

SlowReading read_slowly(vantrel::test::RawWsClient& browser, const TimedConsole& console, SlowLinkClock::duration limit,
                        bool answer_pings = false) {
  return read_slowly(raw_reads(browser, answer_pings), console, limit);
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

// Signs a bare browser in and follows "srv", answering pings as a browser does; false when
// it could not.
bool follow_through(vantrel::test::RawWsClient& browser, vantrel::test::DeviceWsService& service) {
  if (browser.upgrade() != 101) return false;
  browser.send_text(nlohmann::json{{"type", "auth"}, {"token", service.issuer.token("far")}}.dump());
  browser.send_text(R"({"type":"subscribe-logs","serverId":"srv"})");
  for (const char* answer : {"auth-ok", "log-history", "server-status"}) {
    for (;;) {
      const auto read = browser.read_frame(std::chrono::seconds(10));
      if (read.outcome != vantrel::test::FrameOutcome::frame) return false;
      if (read.frame.opcode == 9) {
        browser.send_frame(10, read.frame.payload);
        continue;
      }
      if (nlohmann::json::parse(read.frame.payload, nullptr, false).value("type", "") != answer) return false;
      break;
    }
  }
  return true;
}

// The device's server with its real timings and one console, "srv".
struct FollowedDevice {
  explicit FollowedDevice(vantrel::test::DeviceWsService& service) : service(service) {}
  FollowedDevice(const FollowedDevice&) = delete;
  FollowedDevice& operator=(const FollowedDevice&) = delete;

  vantrel::test::DeviceWsService& service;
  std::shared_ptr<vantrel::test::TestConsoleBackend> backend = std::make_shared<vantrel::test::TestConsoleBackend>();
  std::uint16_t port = 0;

  // Starts the server; false, the benchmark skipped with why, when it could not.
  bool start(benchmark::State& state) {
    backend->open("srv");
    device_ws::set_device_ws_timings({});
    auto ports = device_ws::start_device_ws(service.config(backend));
    if (!ports) {
      state.SkipWithError(ports.error().c_str());
      return false;
    }
    port = ports->local_port;
    return true;
  }
  ~FollowedDevice() { device_ws::stop_device_ws(); }
};

// A browser at `port`, before the device, signs in and follows "srv" while it prints for
// `lasting`, answering pings, and reads until it has been shown the last line; false (the
// benchmark skipped) when it could not follow.
bool read_device_console(benchmark::State& state, FollowedDevice& device, std::uint16_t port,
                         std::chrono::seconds lasting) {
  vantrel::test::RawWsClient browser(port);
  if (!follow_through(browser, device.service)) {
    state.SkipWithError("not following");
    return false;
  }
  TimedConsole console(lasting);
  const auto started = SlowLinkClock::now();
  console.start([&](std::vector<std::string> lines) { device.backend->append_all("srv", std::move(lines)); });
  const SlowReading seen = read_slowly(browser, console, lasting + std::chrono::seconds(60), true);
  console.join();
  state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - started).count());
  report(state, seen, console);
  browser.reset();
  return true;
}

// The device's server, its real timings, and the browser behind the slow link; reads while
// the console prints and then until it has been shown its last line.
void BM_DeviceConsoleToABrowserOnASlowLink(benchmark::State& state) {
  const std::chrono::seconds lasting(state.range(0));
  const int relay_buffer = static_cast<int>(state.range(1));
  vantrel::test::DeviceWsService service("srv", "dev");
  for (auto _ : state) {
    FollowedDevice device(service);
    if (!device.start(state)) return;
    vantrel::test::TcpLink link(device.port, {.download_rate = slow_link_rate, .server_receive_buffer = relay_buffer});
    if (!read_device_console(state, device, link.port(), lasting)) return;
    state.counters["link_bytes"] = static_cast<double>(link.downloaded());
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

// A browser at `port`, before the plain Beast server, reads while the console prints for
// `lasting` (only then: the backlog the server leaves would take hours to read), answering
// pings when `answer_pings` is set; false (the benchmark skipped) when it was not let in.
bool read_plain_beast_console(benchmark::State& state, PlainBeastFollower& server, std::uint16_t port,
                              std::chrono::seconds lasting, bool answer_pings) {
  vantrel::test::RawWsClient browser(port);
  if (browser.upgrade() != 101) {
    state.SkipWithError("no upgrade");
    return false;
  }
  TimedConsole console(lasting);
  const auto started = SlowLinkClock::now();
  console.start([&](std::vector<std::string> lines) { server.print(std::move(lines)); });
  const SlowReading seen = read_slowly(browser, console, lasting, answer_pings);
  console.join();
  state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - started).count());
  report(state, seen, console);
  browser.reset();
  return true;
}

void BM_PlainBeastToABrowserOnASlowLinkBaseline(benchmark::State& state) {
  const std::chrono::seconds lasting(state.range(0));
  for (auto _ : state) {
    PlainBeastFollower server;
    server.start();
    vantrel::test::TcpLink link(server.port(), {.download_rate = slow_link_rate});
    if (!read_plain_beast_console(state, server, link.port(), lasting, false)) return;
    state.counters["link_bytes"] = static_cast<double>(link.downloaded());
    server.stop();
  }
}
BENCHMARK(BM_PlainBeastToABrowserOnASlowLinkBaseline)
    ->ArgName("seconds")
    ->Arg(30)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The relay a benchmark's second argument asks for: an eager tunnel when it is not 0, else a
// reader at the browser's pace.
vantrel::test::PacedRelay::Mode relay_mode(const benchmark::State& state) {
  return state.range(1) != 0 ? vantrel::test::PacedRelay::Mode::eager : vantrel::test::PacedRelay::Mode::reader;
}

// A browser behind a relay over loopback, as the gateway's tunnel reaches the plain port:
// one that reads the server's bytes at the browser's pace (2.5 to 20 kB a second), or a
// tunnel that takes them all at once and forwards them at 20 kB a second. The console prints
// 2,000 lines a second for two minutes. Goals: never closed, shown + told = printed, the
// oldest line shown while the console prints at most 10 s old; and the tunnel holds little.
void BM_DeviceConsoleToABrowserBehindARelay(benchmark::State& state) {
  constexpr std::chrono::seconds lasting(120);
  vantrel::test::DeviceWsService service("srv", "dev");
  for (auto _ : state) {
    FollowedDevice device(service);
    if (!device.start(state)) return;
    vantrel::test::PacedRelay relay(device.port, static_cast<std::uint64_t>(state.range(0)), relay_mode(state),
                                    vantrel::test::PacedRelay::InProcess{});
    if (!read_device_console(state, device, relay.port(), lasting)) return;
    state.counters["relay_most_held"] = static_cast<double>(relay.most_held());
  }
}
BENCHMARK(BM_DeviceConsoleToABrowserBehindARelay)
    ->ArgNames({"bytes_per_s", "eager"})
    ->Args({2'500, 0})
    ->Args({5'000, 0})
    ->Args({10'000, 0})
    ->Args({20'000, 0})
    ->Args({20'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A browser behind a relay opens a console that has printed 2,000 lines a second since before
// it subscribed, so that its history is full (about 200 kB), and follows it for two minutes:
// over loopback at its own pace at 1, 2.5, 5 and 10 kB a second, or behind an eager tunnel at
// 20 kB a second. Goals: never closed, its first line read within 10 s of subscribing,
// shown + told = printed from its first line on, every line shown while the console prints
// at most 10 s old when read.
void BM_DeviceConsoleOpenedFullBehindARelay(benchmark::State& state) {
  constexpr std::chrono::seconds lasting(122);
  vantrel::test::DeviceWsService service("srv", "dev");
  for (auto _ : state) {
    FollowedDevice device(service);
    if (!device.start(state)) return;
    vantrel::test::PacedRelay relay(device.port, static_cast<std::uint64_t>(state.range(0)), relay_mode(state),
                                    vantrel::test::PacedRelay::InProcess{});
    vantrel::test::RawWsClient browser(relay.port());
    if (browser.upgrade() != 101) {
      state.SkipWithError("no upgrade");
      return;
    }
    browser.send_text(nlohmann::json{{"type", "auth"}, {"token", service.issuer.token("far")}}.dump());
    TimedConsole console(lasting);
    console.start([&](std::vector<std::string> lines) { device.backend->append_all("srv", std::move(lines)); });
    while (console.printed() < 2'500) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto subscribed = SlowLinkClock::now();
    browser.send_text(R"({"type":"subscribe-logs","serverId":"srv"})");
    vantrel::test::ConsoleTally tally;
    std::optional<std::uint64_t> first;
    std::uint64_t next = 0;
    bool in_order = true;
    bool closed = false;
    double first_line_s = -1;
    double oldest_s = 0;
    double age_sum_s = 0;
    std::uint64_t aged = 0;
    const auto take = [&](const std::string& line) {
      if (first_line_s < 0) first_line_s = std::chrono::duration<double>(SlowLinkClock::now() - subscribed).count();
      if (const auto missed = tally.take(line)) {
        next += *missed;
        return;
      }
      const auto number = slow_line_number(line);
      if (!number) return;
      if (!first) {
        first = *number;
        next = *number;
      }
      if (*number != next) in_order = false;
      next = *number + 1;
      if (!console.done()) {
        const double age = console.age(*number).count();
        oldest_s = std::max(oldest_s, age);
        age_sum_s += age;
        ++aged;
      }
    };
    const auto until = SlowLinkClock::now() + lasting + std::chrono::seconds(60);
    std::string message;
    while (next < console.total() && SlowLinkClock::now() < until) {
      const auto read = browser.read_frame(std::chrono::seconds(5));
      if (read.outcome == vantrel::test::FrameOutcome::timed_out) continue;
      if (read.outcome != vantrel::test::FrameOutcome::frame || read.frame.opcode == 8) {
        closed = true;
        break;
      }
      if (read.frame.opcode == 9) {
        browser.send_frame(10, read.frame.payload);
        continue;
      }
      if (read.frame.opcode != 1 && read.frame.opcode != 0) continue;
      message += read.frame.payload;
      if (!read.frame.fin) continue;
      const nlohmann::json frame = nlohmann::json::parse(message, nullptr, false);
      message.clear();
      if (!frame.is_object()) continue;
      if (frame.value("type", "") == "log-history") {
        for (const auto& line : frame["lines"]) take(line.get<std::string>());
      } else if (frame.value("type", "") == "log") {
        take(frame["line"].get<std::string>());
      }
    }
    console.join();
    state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - subscribed).count());
    const std::uint64_t owed = first ? console.total() - *first : 0;
    state.counters["closed"] = closed ? 1 : 0;
    state.counters["first_line_s"] = first_line_s;
    state.counters["shown"] = static_cast<double>(tally.shown);
    state.counters["told"] = static_cast<double>(tally.told);
    state.counters["printed_from_first"] = static_cast<double>(owed);
    state.counters["shown_plus_told_is_printed"] = in_order && !closed && tally.accounted() == owed ? 1 : 0;
    state.counters["oldest_line_shown_s"] = oldest_s;
    state.counters["mean_line_age_s"] = aged == 0 ? 0 : age_sum_s / static_cast<double>(aged);
    state.counters["relay_most_held"] = static_cast<double>(relay.most_held());
    browser.reset();
  }
}
BENCHMARK(BM_DeviceConsoleOpenedFullBehindARelay)
    ->ArgNames({"bytes_per_s", "eager"})
    ->Args({1'000, 0})
    ->Args({2'500, 0})
    ->Args({5'000, 0})
    ->Args({10'000, 0})
    ->Args({20'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Beside it, the plain Beast server behind the same tunnel: every line is written as it is
// printed, and the tunnel takes them all.
void BM_PlainBeastBehindAnEagerTunnelBaseline(benchmark::State& state) {
  const std::chrono::seconds lasting(state.range(0));
  for (auto _ : state) {
    PlainBeastFollower server;
    server.start();
    vantrel::test::PacedRelay tunnel(server.port(), 20'000, vantrel::test::PacedRelay::Mode::eager,
                                     vantrel::test::PacedRelay::InProcess{});
    if (!read_plain_beast_console(state, server, tunnel.port(), lasting, true)) return;
    state.counters["relay_most_held"] = static_cast<double>(tunnel.most_held());
    server.stop();
  }
}
BENCHMARK(BM_PlainBeastBehindAnEagerTunnelBaseline)
    ->ArgName("seconds")
    ->Arg(30)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The device's server on its plain port and on its own TLS port, with its real timings, in
// front of test consoles that print lines stamped with when they printed them.
struct StampedDevice {
  explicit StampedDevice(const std::vector<std::string>& server_ids) : service(server_ids, "dev") {
    for (const auto& id : server_ids) backend->open(id);
  }
  StampedDevice(const StampedDevice&) = delete;
  StampedDevice& operator=(const StampedDevice&) = delete;
  ~StampedDevice() { device_ws::stop_device_ws(); }

  // False, the benchmark skipped with why, when the server could not start.
  bool start(benchmark::State& state) {
    device_ws::set_device_ws_timings({});
    vantrel::test::write_store(store.path(), vantrel::test::make_test_certificate("device.test"), 86'400);
    device_ws::DeviceSocketConfig config = service.config(backend);
    config.gateway_tls = false;
    config.hostname = "device.test";
    config.storage_dir = store.path();
    config.challenge_port = 9;
    auto started = device_ws::start_device_ws(config);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return false;
    }
    ports = *started;
    // Its certificate is loaded from the store a moment after the start.
    const auto give_up = SlowLinkClock::now() + std::chrono::seconds(20);
    while (SlowLinkClock::now() < give_up) {
      vantrel::test::RawWsClient probe(ports.tls_port);
      if (probe.start_tls(std::chrono::seconds(2))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state.SkipWithError("the TLS port never served its certificate");
    return false;
  }

  vantrel::test::DeviceWsService service;
  std::shared_ptr<vantrel::test::TestConsoleBackend> backend = std::make_shared<vantrel::test::TestConsoleBackend>();
  vantrel::test::StampedPrinters printers{backend};
  vantrel::test::TempDir store;
  device_ws::StartedPorts ports;
};

// A browser at `port` (TLS over it when `tls` is set) that signs in and follows `follows`;
// false when it could not.
bool sign_in_and_follow(vantrel::test::RawWsClient& browser, bool tls, vantrel::test::DeviceWsService& service,
                        const std::vector<std::string>& follows) {
  if ((tls && !browser.start_tls()) || browser.upgrade() != 101) return false;
  browser.send_text(nlohmann::json{{"type", "auth"}, {"token", service.issuer.token("far")}}.dump());
  for (const auto& id : follows) {
    browser.send_text(nlohmann::json{{"type", "subscribe-logs"}, {"serverId", id}}.dump());
  }
  return true;
}

// Reads every frame the browser gets until `until`, answering pings as a browser does, each
// console line taken into `seen` by its console; `each` runs between frames. False when the
// connection ended first.
bool read_stamped(vantrel::test::RawWsClient& browser, std::map<std::string, vantrel::test::StampedConsoleSeen>& seen,
                  SlowLinkClock::time_point until, const std::function<void()>& each = {}) {
  std::string message;
  while (SlowLinkClock::now() < until) {
    if (each) each();
    const auto read = browser.read_frame(std::chrono::milliseconds(100));
    if (read.outcome == vantrel::test::FrameOutcome::timed_out) continue;
    if (read.outcome != vantrel::test::FrameOutcome::frame || read.frame.opcode == 8) return false;
    if (read.frame.opcode == 9) {
      browser.send_frame(10, read.frame.payload);
      continue;
    }
    if (read.frame.opcode != 1 && read.frame.opcode != 0) continue;
    message += read.frame.payload;
    if (!read.frame.fin) continue;
    const nlohmann::json frame = nlohmann::json::parse(message, nullptr, false);
    message.clear();
    if (!frame.is_object()) continue;
    const std::string id = frame.value("serverId", "");
    if (frame.value("type", "") == "log-history") {
      for (const auto& line : frame["lines"]) seen[id].take(id, line.get<std::string>());
    } else if (frame.value("type", "") == "log") {
      seen[id].take(id, frame["line"].get<std::string>());
    }
  }
  return true;
}

double seconds_of(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

// A browser opens a console printing 2,000 lines a second (100 bytes each) over a link that
// carries 200 kB a second, and three seconds later only 1 kB a second; it reads for a minute
// after the fall, on the plain port or on the device's own TLS port. Goals: never closed, the
// newest line it is shown at most 10 s old from 10 s after the fall on.
void BM_DeviceConsoleToAReaderWhosePaceFalls(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  for (auto _ : state) {
    StampedDevice device({"srv"});
    if (!device.start(state)) return;
    device.printers.print("srv", 2'000);
    vantrel::test::PacedRelay relay(tls ? device.ports.tls_port : device.ports.local_port, 200'000,
                                    vantrel::test::PacedRelay::Mode::reader, vantrel::test::PacedRelay::InProcess{});
    vantrel::test::RawWsClient browser(relay.port());
    if (!sign_in_and_follow(browser, tls, device.service, {"srv"})) {
      state.SkipWithError("not following");
      return;
    }
    const auto subscribed = SlowLinkClock::now();
    const auto fall = subscribed + std::chrono::seconds(3);
    bool fallen = false;
    std::map<std::string, vantrel::test::StampedConsoleSeen> seen;
    const bool stayed = read_stamped(browser, seen, fall + std::chrono::seconds(60), [&] {
      if (!fallen && SlowLinkClock::now() >= fall) {
        relay.set_rate(1'000);
        fallen = true;
      }
    });
    state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - subscribed).count());
    const vantrel::test::StampedConsoleSeen& console = seen["srv"];
    const auto settled = fall + std::chrono::seconds(10);
    state.counters["closed"] = stayed ? 0 : 1;
    state.counters["shown_before_fall"] = static_cast<double>(console.shown.size() - console.shown_from(fall));
    state.counters["shown_after_fall"] = static_cast<double>(console.shown_from(fall));
    state.counters["told"] = static_cast<double>(console.tally.told);
    state.counters["oldest_from_fall_s"] = seconds_of(console.oldest_from(fall));
    state.counters["oldest_from_10s_after_fall_s"] = seconds_of(console.oldest_from(settled));
    state.counters["longest_wait_from_10s_after_fall_s"] =
        seconds_of(console.longest_wait(settled, fall + std::chrono::seconds(60)));
    state.counters["in_order"] = console.in_order ? 1 : 0;
    browser.reset();
  }
}
BENCHMARK(BM_DeviceConsoleToAReaderWhosePaceFalls)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A browser follows eight consoles printing 250 lines a second each (100 bytes a line) over a
// link of 5 kB a second, for a minute. Goals: each console shows a line within 10 s of
// subscribing, none waits longer than that for its next, every line shown at most 10 s old.
void BM_DeviceConsoleEightConsolesOverASlowLink(benchmark::State& state) {
  const std::vector<std::string> eight = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
  for (auto _ : state) {
    StampedDevice device(eight);
    if (!device.start(state)) return;
    for (const auto& id : eight) device.printers.print(id, 250);
    vantrel::test::PacedRelay relay(device.ports.local_port, 5'000, vantrel::test::PacedRelay::Mode::reader,
                                    vantrel::test::PacedRelay::InProcess{});
    vantrel::test::RawWsClient browser(relay.port());
    if (!sign_in_and_follow(browser, false, device.service, eight)) {
      state.SkipWithError("not following");
      return;
    }
    const auto subscribed = SlowLinkClock::now();
    std::map<std::string, vantrel::test::StampedConsoleSeen> seen;
    const bool stayed = read_stamped(browser, seen, subscribed + std::chrono::seconds(60));
    state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - subscribed).count());
    double latest_first = 0;
    double oldest = 0;
    double longest_wait = 0;
    double fewest = 1e18;
    double most = 0;
    for (const auto& id : eight) {
      const vantrel::test::StampedConsoleSeen& console = seen[id];
      latest_first = std::max(
          latest_first,
          console.shown.empty() ? 1e9 : std::chrono::duration<double>(console.shown.front().at - subscribed).count());
      oldest = std::max(oldest, seconds_of(console.oldest_from(subscribed)));
      longest_wait =
          std::max(longest_wait, seconds_of(console.longest_wait(subscribed, subscribed + std::chrono::seconds(60))));
      fewest = std::min(fewest, static_cast<double>(console.shown.size()));
      most = std::max(most, static_cast<double>(console.shown.size()));
    }
    state.counters["closed"] = stayed ? 0 : 1;
    state.counters["latest_first_line_s"] = latest_first;
    state.counters["oldest_line_s"] = oldest;
    state.counters["longest_wait_s"] = longest_wait;
    state.counters["fewest_shown_of_a_console"] = fewest;
    state.counters["most_shown_of_a_console"] = most;
    browser.reset();
  }
}
BENCHMARK(BM_DeviceConsoleEightConsolesOverASlowLink)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A real link of 160 kbit/s between a browser and the device: two network namespaces of the
// benchmark's own joined by a veth pair, the way to the browser shaped by the kernel (tbf).
// A relay carries the server's loopback port onto the link, reading as fast as the link's
// socket takes the bytes, as the gateway's tunnel does; the browser is a Beast client that
// answers pings. The console prints 150 lines of 100 bytes a second, a little more than the
// link carries. Goal: the oldest line shown while it prints at most 10 s old. Needs root;
// skipped with a message otherwise.
class ShapedLink {
 public:
  // An error text when the link could not be made.
  std::optional<std::string> make() {
    const std::string id = std::to_string(::getpid());
    server_ns_ = "vtbench-s" + id;
    browser_ns_ = "vtbench-b" + id;
    const std::string server_end = "vts" + id;
    const std::string browser_end = "vtb" + id;
    const std::vector<std::string> commands = {
        "ip netns add " + server_ns_,
        "ip netns add " + browser_ns_,
        "ip link add " + server_end + " netns " + server_ns_ + " type veth peer name " + browser_end + " netns " +
            browser_ns_,
        "ip -n " + server_ns_ + " addr add " + std::string(server_address) + "/30 dev " + server_end,
        "ip -n " + browser_ns_ + " addr add " + std::string(browser_address) + "/30 dev " + browser_end,
        "ip -n " + server_ns_ + " link set " + server_end + " up",
        "ip -n " + browser_ns_ + " link set " + browser_end + " up",
        "tc -n " + server_ns_ + " qdisc add dev " + server_end + " root tbf rate 160kbit burst 4kb latency 2s",
    };
    made_ = true;
    for (const auto& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return "could not run: " + command;
    }
    return std::nullopt;
  }
  ~ShapedLink() {
    if (!made_) return;
    (void)std::system(("ip netns del " + server_ns_ + " >/dev/null 2>&1").c_str());
    (void)std::system(("ip netns del " + browser_ns_ + " >/dev/null 2>&1").c_str());
  }

  // A TCP socket made in the server's or the browser's namespace; -1 when it could not be.
  [[nodiscard]] int socket_in(bool server_side) const {
    int fd = -1;
    const std::string path = "/var/run/netns/" + (server_side ? server_ns_ : browser_ns_);
    std::thread([&] {
      const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (ns >= 0) ::close(ns);
    }).join();
    return fd;
  }

  static constexpr const char* server_address = "10.213.77.1";
  static constexpr const char* browser_address = "10.213.77.2";

 private:
  bool made_ = false;
  std::string server_ns_;
  std::string browser_ns_;
};

// The relay onto the link: listens on the link's server end and carries the one connection
// to the device's port on loopback.
class LinkRelay {
 public:
  LinkRelay(const ShapedLink& link, std::uint16_t target) : target_(target), stop_(::eventfd(0, EFD_CLOEXEC)) {
    listener_ = vantrel::supervisor::unique_fd(link.socket_in(true));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ShapedLink::server_address, &address.sin_addr);
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the link's relay cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // No pace of its own: it reads what the link's socket takes.
      if (client >= 0) vantrel::test::relay_paced(client, target_, unpaced_, false, stop_.get(), held_);
    });
  }
  ~LinkRelay() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t target_;
  vantrel::supervisor::unique_fd stop_;
  vantrel::supervisor::unique_fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> held_{0};
  const std::atomic<std::uint64_t> unpaced_{1'000'000'000'000ull};
  std::thread thread_;
};

// A Beast client on a socket of the link's browser end, connected to the relay.
class LinkBrowser {
 public:
  LinkBrowser(const ShapedLink& link, std::uint16_t port) {
    const int fd = link.socket_in(false);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ShapedLink::server_address, &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("the browser cannot reach the link's relay");
    }
    ws_.next_layer().assign(tcp::v4(), fd);
    ws_.handshake(std::string(ShapedLink::server_address) + ":" + std::to_string(port), "/");
    ws_.text(true);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next text message; pings are answered by the WebSocket layer as it reads.
  BrowserRead read() {
    try {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer);
      return {.outcome = BrowserRead::Outcome::text, .text = boost::beast::buffers_to_string(buffer.data())};
    } catch (const std::exception&) {
      return {.outcome = BrowserRead::Outcome::ended, .text = {}};
    }
  }
  void close() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

void BM_DeviceConsoleToABrowserOnAShapedLink(benchmark::State& state) {
  const std::chrono::seconds lasting(state.range(0));
  const auto console_rate = static_cast<std::uint64_t>(state.range(1));
  const bool plain = state.range(2) != 0;
  // A Minecraft line's length: the console prints a little more than the link carries.
  constexpr std::size_t line_width = 100;
  vantrel::test::DeviceWsService service("srv", "dev");
  for (auto _ : state) {
    ShapedLink link;
    if (auto error = link.make()) {
      state.SkipWithError(("no shaped link: " + *error).c_str());
      return;
    }
    std::optional<FollowedDevice> device;
    std::optional<PlainBeastFollower> server;
    std::uint16_t port = 0;
    if (plain) {
      server.emplace();
      server->start();
      port = server->port();
    } else {
      device.emplace(service);
      if (!device->start(state)) return;
      port = device->port;
    }
    LinkRelay relay(link, port);
    LinkBrowser browser(link, relay.port());
    if (!plain) {
      browser.send(nlohmann::json{{"type", "auth"}, {"token", service.issuer.token("far")}}.dump());
      browser.send(R"({"type":"subscribe-logs","serverId":"srv"})");
    }
    TimedConsole console(lasting, console_rate, line_width);
    const auto started = SlowLinkClock::now();
    console.start([&](std::vector<std::string> lines) {
      if (plain) {
        server->print(std::move(lines));
      } else {
        device->backend->append_all("srv", std::move(lines));
      }
    });
    // The plain server's backlog would take far longer than the console printed to read.
    const SlowReading seen = read_slowly([&] { return browser.read(); }, console,
                                         plain ? SlowLinkClock::duration(lasting) : lasting + std::chrono::seconds(60));
    console.join();
    state.SetIterationTime(std::chrono::duration<double>(SlowLinkClock::now() - started).count());
    report(state, seen, console);
    browser.close();
    if (server) server->stop();
  }
}
BENCHMARK(BM_DeviceConsoleToABrowserOnAShapedLink)
    ->ArgNames({"seconds", "lines_per_s", "plain_beast"})
    ->Args({120, 150, 0})
    ->Args({30, 150, 1})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
