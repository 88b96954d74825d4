// The crossplay listener's relay on loopback: a 1 GiB stream from a game client through the
// listener to the Java server, beside the same stream sent to the server directly, and the
// time a connection takes to be set up (connect, the first bytes sorted and forwarded, their
// echo back), through the listener and directly; and what a listener without connections
// costs: the wake-ups of its thread, beside a loop that looks for a stop every 50 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game/demux/crossplay_listener.hpp"
#include "process_activity.hpp"

namespace vantrel::bench::crossplay {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = std::size_t{1} << 30;
constexpr std::size_t kSendChunk = std::size_t{1} << 20;
constexpr std::size_t kFirstMessage = 16;

int relay_bench_listen(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port = ntohs(address.sin_port);
  return fd;
}

int relay_bench_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

bool relay_bench_send(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The Java server's stand-in: echoes the first message of each connection, then reads
// (and counts) everything else until the client's end, and closes.
class JavaSink {
 public:
  JavaSink() {
    listener_ = relay_bench_listen(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  ~JavaSink() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return serving_ == 0; });
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Waits until a connection has ended, having received this many bytes in all.
  std::size_t wait_for_end() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !ended_.empty(); });
    const std::size_t bytes = ended_.back();
    ended_.clear();
    return bytes;
  }

 private:
  void serve(int fd) {
    {
      std::lock_guard guard(lock_);
      ++serving_;
    }
    // Small until the first message is echoed, so that set-ups measure the relay.
    std::vector<char> buffer(kFirstMessage);
    std::size_t total = 0;
    bool echoed = false;
    for (;;) {
      if (echoed && buffer.size() < (std::size_t{1} << 20)) buffer.resize(std::size_t{1} << 20);
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (!echoed && total + static_cast<std::size_t>(n) >= kFirstMessage) {
        // The first message back whole, for the set-up round trip.
        std::string first(kFirstMessage, '\0');
        std::copy_n(buffer.data(), std::min<std::size_t>(kFirstMessage, static_cast<std::size_t>(n)), first.data());
        (void)relay_bench_send(fd, first.data(), first.size());
        echoed = true;
      }
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::lock_guard guard(lock_);
    ended_.push_back(total);
    --serving_;
    changed_.notify_all();
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;  // guards ended_ and serving_
  std::condition_variable changed_;
  std::vector<std::size_t> ended_;
  int serving_ = 0;
};

// A listener for the sink, on a port found free a moment before.
vantrel::game::demux::CrossplayListener open_relay(const JavaSink& sink, std::uint16_t& port) {
  ::close(relay_bench_listen(port));
  auto listener = vantrel::game::demux::start_crossplay_listener(vantrel::game::protocol::DemuxSpec{
      .listen_port = port, .java = {"127.0.0.1", sink.port()}, .signaling = {"127.0.0.1", 1}});
  if (!listener) std::abort();
  return std::move(*listener);
}

// One client's whole stream: a game handshake's first bytes, then the rest, then its end.
void stream_once(benchmark::State& state, std::uint16_t port, JavaSink& sink, const std::vector<char>& chunk) {
  const int fd = relay_bench_connect(port);
  for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
    if (!relay_bench_send(fd, chunk.data(), chunk.size())) state.SkipWithError("the stream broke");
  }
  ::shutdown(fd, SHUT_WR);
  if (sink.wait_for_end() != kStreamBytes) state.SkipWithError("the Java server did not get every byte");
  ::close(fd);
}

std::vector<char> game_stream_chunk() {
  std::vector<char> chunk(kSendChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
  chunk[0] = 0x10;  // a Java handshake's start: neither TLS nor HTTP
  chunk[1] = 0x00;
  return chunk;
}

// CPU seconds of the whole process (every thread: client, relay, Java server) so far.
double relay_bench_process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void stream_benchmark(benchmark::State& state, bool through_listener) {
  JavaSink sink;
  std::uint16_t port = sink.port();
  std::optional<vantrel::game::demux::CrossplayListener> listener;
  if (through_listener) listener.emplace(open_relay(sink, port));
  const std::vector<char> chunk = game_stream_chunk();
  const double cpu_before = relay_bench_process_cpu();
  for (auto _ : state) stream_once(state, port, sink, chunk);
  state.counters["process_cpu_s_per_GiB"] =
      (relay_bench_process_cpu() - cpu_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_CrossplayStreamThroughListener(benchmark::State& state) { stream_benchmark(state, true); }
void BM_CrossplayStreamDirect(benchmark::State& state) { stream_benchmark(state, false); }

// Connect, send the first message, wait for its echo: microseconds.
double setup_once(benchmark::State& state, std::uint16_t port, JavaSink& sink, const std::vector<char>& first) {
  const Clock::time_point began = Clock::now();
  const int fd = relay_bench_connect(port);
  if (!relay_bench_send(fd, first.data(), kFirstMessage)) state.SkipWithError("the send failed");
  char echo[kFirstMessage];
  std::size_t got = 0;
  while (got < kFirstMessage) {
    const ssize_t n = ::recv(fd, echo + got, kFirstMessage - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
  ::shutdown(fd, SHUT_WR);
  (void)sink.wait_for_end();
  ::close(fd);
  return micros;
}

double median_of(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Per connection, with the median.
void measure_setups(benchmark::State& state, std::uint16_t port, JavaSink& sink) {
  std::vector<double> micros;
  const std::vector<char> first = game_stream_chunk();
  for (auto _ : state) micros.push_back(setup_once(state, port, sink, first));
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["min_us"] = micros.front();
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  }
}

// Set-ups through the listener and direct in one run, taking turns ("median_extra_us": the
// listener's median less the direct one).
void BM_CrossplayConnectionSetupBesideDirect(benchmark::State& state) {
  JavaSink sink;
  std::uint16_t port = 0;
  auto listener = open_relay(sink, port);
  const std::vector<char> first = game_stream_chunk();
  std::vector<double> direct;
  std::vector<double> through;
  for (auto _ : state) {
    direct.push_back(setup_once(state, sink.port(), sink, first));
    through.push_back(setup_once(state, port, sink, first));
  }
  const double direct_median = median_of(direct);
  const double through_median = median_of(through);
  state.counters["direct_median_us"] = direct_median;
  state.counters["listener_median_us"] = through_median;
  state.counters["median_extra_us"] = through_median - direct_median;
}

// Both streams in one run, taking turns ("speed_vs_direct": 1 is as fast as direct).
void BM_CrossplayStreamBesideDirect(benchmark::State& state) {
  JavaSink sink;
  std::uint16_t port = 0;
  auto listener = open_relay(sink, port);
  const std::vector<char> chunk = game_stream_chunk();
  double direct_s = 0;
  double through_s = 0;
  for (auto _ : state) {
    const Clock::time_point began = Clock::now();
    stream_once(state, sink.port(), sink, chunk);
    const Clock::time_point direct_end = Clock::now();
    stream_once(state, port, sink, chunk);
    direct_s += std::chrono::duration<double>(direct_end - began).count();
    through_s += std::chrono::duration<double>(Clock::now() - direct_end).count();
  }
  state.counters["speed_vs_direct"] = direct_s / through_s;
}

void BM_CrossplayConnectionSetupThroughListener(benchmark::State& state) {
  JavaSink sink;
  std::uint16_t port = 0;
  auto listener = open_relay(sink, port);
  measure_setups(state, port, sink);
}

void BM_CrossplayConnectionSetupDirect(benchmark::State& state) {
  JavaSink sink;
  measure_setups(state, sink.port(), sink);
}

// The thread names itself once it runs, which may be a moment after it was started.
pid_t thread_named(std::string_view name) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < give_up) {
    for (const auto& [tid, thread] : read_process_activity(::getpid()).threads) {
      if (thread.name == name) return tid;
    }
    std::this_thread::yield();
  }
  return -1;
}

// A listener that no connection reaches, over 2 s windows ("listener_wakeups_per_s"),
// beside a thread that waits on a listener of its own at most 50 ms at a time to look for
// its stop, as an accept loop without a stop event must ("pause_poll_wakeups_per_s").
void BM_CrossplayIdleListenerWakeups(benchmark::State& state) {
  constexpr std::chrono::milliseconds kWindow{2000};
  JavaSink sink;
  std::uint16_t port = 0;
  auto listener = open_relay(sink, port);
  const pid_t listener_tid = thread_named("crossplay-demux");
  std::uint16_t unused_port = 0;
  const int polled = relay_bench_listen(unused_port);
  std::atomic<bool> stop{false};
  std::atomic<pid_t> poller_tid{-1};
  std::thread poller([&] {
    poller_tid = static_cast<pid_t>(::gettid());
    while (!stop.load()) {
      pollfd waiting{.fd = polled, .events = POLLIN, .revents = 0};
      (void)::poll(&waiting, 1, 50);
    }
  });
  while (poller_tid.load() < 0) std::this_thread::yield();
  double listener_wakeups = 0;
  double poller_wakeups = 0;
  for (auto _ : state) {
    // One window for both: they wait side by side.
    const auto before = read_process_activity(::getpid());
    std::this_thread::sleep_for(kWindow);
    const auto after = read_process_activity(::getpid());
    const auto rate = [&](pid_t tid) {
      const auto was = before.threads.find(tid);
      const auto now = after.threads.find(tid);
      if (was == before.threads.end() || now == after.threads.end()) return -1.0;
      return static_cast<double>(now->second.wakeups - was->second.wakeups) /
             std::chrono::duration<double>(kWindow).count();
    };
    listener_wakeups += rate(listener_tid);
    poller_wakeups += rate(poller_tid.load());
  }
  stop = true;
  poller.join();
  ::close(polled);
  if (listener_tid < 0) state.SkipWithError("the listener's thread was not found");
  state.counters["listener_wakeups_per_s"] = listener_wakeups / static_cast<double>(state.iterations());
  state.counters["pause_poll_wakeups_per_s"] = poller_wakeups / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CrossplayStreamDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CrossplayStreamThroughListener)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CrossplayConnectionSetupDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
BENCHMARK(BM_CrossplayConnectionSetupThroughListener)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
BENCHMARK(BM_CrossplayStreamBesideDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CrossplayConnectionSetupBesideDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
BENCHMARK(BM_CrossplayIdleListenerWakeups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace vantrel::bench::crossplay
