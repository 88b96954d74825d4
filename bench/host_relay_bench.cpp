// How fast the host relays console lines to its clients: a worker (this program, which
// the host starts as `supervise`) writes server-log events of about 140 bytes on its
// standard output, and three clients read them from host.sock. Beside it, a plain relay thread that reads the same
// lines from a socketpair and writes each to three socketpairs. Both producers keep at
// most a fixed number of lines ahead of the slowest reader, as a pipe would. Also the
// host's resident memory when idle.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "game/host/listen.hpp"
#include "game/host/loop.hpp"
#include "game/host/main.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using vantrel::supervisor::unique_fd;

constexpr std::int64_t kRelayLines = 1'000'000;
constexpr std::int64_t kMostAhead = 5'000;
constexpr int kReaders = 3;
constexpr std::int64_t kLinesPerMore = 1000;

// Counts the lines arriving on a socket until `expected` have come or it closes.
void count_lines(int fd, std::int64_t expected, std::atomic<std::int64_t>& counted) {
  char buffer[64 * 1024];
  std::int64_t lines = 0;
  while (lines < expected) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    counted.store(lines, std::memory_order_relaxed);
  }
}

std::int64_t slowest(const std::array<std::atomic<std::int64_t>, kReaders>& counted) {
  std::int64_t least = INT64_MAX;
  for (const auto& c : counted) least = std::min(least, c.load(std::memory_order_relaxed));
  return least;
}

void wait_until_within(const std::array<std::atomic<std::int64_t>, kReaders>& counted, std::int64_t sent) {
  while (sent - slowest(counted) > kMostAhead) std::this_thread::yield();
}

unique_fd connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

vantrel::core::json::Value console_event(std::int64_t i) {
  return vantrel::core::json::Value{
      {"event", "server-log"},
      {"serverId", "s1"},
      {"stream", "stdout"},
      {"line", fmt::format("[12:00:00] [Server thread/INFO]: Steve has made the advancement {:08}", i)}};
}

void BM_HostRelay(benchmark::State& state) {
  namespace host = vantrel::game::host;
  vantrel::test::TempDir dir;
  auto socket = host::host_listen(dir.path());
  if (!socket) {
    state.SkipWithError("no socket");
    return;
  }
  host::HostStartup startup;
  startup.folder = dir.path();
  startup.socket = std::move(*socket);
  startup.build = "bench";
  startup.pid = static_cast<std::uint32_t>(::getpid());
  host::HostLoopOptions options;
  options.watch_signals = false;
  std::thread loop([&] { (void)host::run_host(std::move(startup), std::move(options)); });

  std::vector<unique_fd> clients;
  for (int i = 0; i < kReaders; ++i) {
    unique_fd client;
    while (!(client = connect_unix((dir / "host.sock").string())))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clients.push_back(std::move(client));
  }
  // Each client is registered once the host answers it.
  auto read_line = [](int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  for (auto& client : clients) {
    (void)vantrel::supervisor::write_all(client.get(), "{\"cmd\":\"status\"}\n");
    (void)read_line(client.get());
  }
  // The worker (this program, started by the host as "supervise") starts its server.
  (void)vantrel::supervisor::write_all(clients[0].get(), "{\"cmd\":\"start\",\"serverId\":\"s1\"}\n");
  for (auto& client : clients) {
    while (read_line(client.get()).find("server-started") == std::string::npos) {
    }
  }
  const std::string more = "{\"cmd\":\"console\",\"serverId\":\"s1\",\"command\":\"more\"}\n";

  for (auto _ : state) {
    std::array<std::atomic<std::int64_t>, kReaders> counted{};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] { count_lines(clients[i].get(), kRelayLines, counted[i]); });
    }
    // The worker writes the next thousand console lines on each "more".
    for (std::int64_t i = 0; i < kRelayLines; i += kLinesPerMore) {
      wait_until_within(counted, i);
      (void)vantrel::supervisor::write_all(clients[0].get(), more);
    }
    for (auto& reader : readers) reader.join();
  }
  state.SetItemsProcessed(state.iterations() * kRelayLines);
  state.counters["line_bytes"] = static_cast<double>(vantrel::core::json::write_compact(console_event(0)).size() + 1);

  (void)vantrel::supervisor::write_all(clients[0].get(), "{\"cmd\":\"shutdown\"}\n");
  loop.join();
}
BENCHMARK(BM_HostRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PlainRelayBaseline(benchmark::State& state) {
  auto pair = [] {
    int fds[2];
    (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    return std::pair{unique_fd(fds[0]), unique_fd(fds[1])};
  };
  std::string lines;
  for (std::int64_t i = 0; i < 1000; ++i) {
    lines += vantrel::core::json::write_compact(console_event(i));
    lines += '\n';
  }
  for (auto _ : state) {
    auto [feed_in, feed_out] = pair();
    std::array<std::pair<unique_fd, unique_fd>, kReaders> outs{pair(), pair(), pair()};
    std::array<std::atomic<std::int64_t>, kReaders> counted{};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] { count_lines(outs[i].second.get(), kRelayLines, counted[i]); });
    }
    // Reads lines and writes each one to every output.
    std::thread relay([&] {
      std::string pending;
      char buffer[64 * 1024];
      while (true) {
        const ssize_t n = ::read(feed_out.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
          const std::string_view line(pending.data() + start, end - start + 1);
          for (auto& out : outs) (void)vantrel::supervisor::write_all(out.first.get(), line);
        }
        pending.erase(0, start);
      }
    });
    for (std::int64_t i = 0; i < kRelayLines; i += 1000) {
      wait_until_within(counted, i);
      (void)vantrel::supervisor::write_all(feed_in.get(), lines);
    }
    for (auto& reader : readers) reader.join();
    feed_in.reset();
    relay.join();
  }
  state.SetItemsProcessed(state.iterations() * kRelayLines);
}
BENCHMARK(BM_PlainRelayBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Resident memory of an idle host (no client), one second after host.json appears.
void BM_HostIdleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    vantrel::test::TempDir dir;
    vantrel::supervisor::ChildCommand command;
    command.program = VANTREL_GAME_EXE;
    command.args = {"host"};
    command.env_changes = {{"VANTREL_HOST_DIR", (dir / "h").string()}};
    command.stdin_mode = vantrel::supervisor::Stdio::null;
    command.stdout_mode = vantrel::supervisor::Stdio::null;
    command.stderr_mode = vantrel::supervisor::Stdio::null;
    auto child = vantrel::supervisor::spawn_child(command);
    if (!child) {
      state.SkipWithError("the host did not start");
      return;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "h" / "host.json") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream status("/proc/" + std::to_string(child->handle->pid()) + "/status");
    std::string line;
    double kib = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) kib = std::stod(line.substr(6));
    }
    state.counters["rss_kib"] = kib;
    (void)child->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
    (void)child->handle->wait();
  }
}
BENCHMARK(BM_HostIdleResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

namespace vantrel::bench {

// The worker the relay benchmark's host starts: answers a start with server-started and
// each console command with the next thousand console lines.
int relay_worker_main() {
  std::string buffer;
  std::int64_t next = 0;
  char c = 0;
  std::string line;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.find("\"cmd\":\"start\"") != std::string::npos) {
      (void)vantrel::supervisor::write_all(1, "{\"event\":\"server-started\",\"serverId\":\"s1\"}\n");
    } else if (line.find("\"cmd\":\"console\"") != std::string::npos) {
      buffer.clear();
      for (std::int64_t i = 0; i < kLinesPerMore; ++i) {
        buffer += vantrel::core::json::write_compact(console_event(next++));
        buffer += '\n';
      }
      if (!vantrel::supervisor::write_all(1, buffer)) return 1;
    }
    line.clear();
  }
  return 0;
}

}  // namespace vantrel::bench
