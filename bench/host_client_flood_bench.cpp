// The host under floods from one side: a client that sends `status` requests as fast as it
// can (reading its answers, or not), and a server that prints 16 KB console lines for a
// client that never reads them. The real host program runs as a child and its real worker
// runs the fixture game; the clients are on host.sock in this process. Reported: the
// host's resident memory over the same host just before (growth at its highest, and once
// the flooding or stalled client has left), and the round trip of another client's
// `status` meanwhile; beside a baseline without the flood (or without the stalled client).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "launch_fixture.hpp"
#include "supervisor/write_all.hpp"
#include "support/host_client.hpp"

namespace vantrel::bench::client_flood {
namespace {

constexpr auto kFloodTime = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(2);
constexpr std::string_view kStatus = "{\"cmd\":\"status\"}\n";

// The real host program with a folder of its own, its output discarded.
struct RealHost {
  test::TempDir dir;
  std::optional<supervisor::ChildProcess> child;
  pid_t pid = 0;

  bool start() {
    supervisor::ChildCommand command;
    command.program = game_program().string();
    command.args = {"host"};
    command.env_changes = {{"VANTREL_HOST_DIR", (dir / "h").string()}};
    command.stdin_mode = supervisor::Stdio::null;
    command.stdout_mode = supervisor::Stdio::null;
    command.stderr_mode = supervisor::Stdio::null;
    auto spawned = supervisor::spawn_child(std::move(command));
    if (!spawned) return false;
    child.emplace(std::move(*spawned));
    pid = child->handle->pid();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir / "h" / "host.json") && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fs::exists(dir / "h" / "host.json");
  }
  [[nodiscard]] std::optional<test::HostClient> connect() const {
    return test::HostClient::connect(dir / "h" / "host.sock");
  }
  ~RealHost() {
    if (!child) return;
    (void)child->handle->with_live_pid([](pid_t live) { return ::kill(live, SIGTERM); });
    (void)child->handle->wait();
  }
};

// Round trips of `status` on one client, one every 50 ms, until `stop`.
std::vector<double> status_round_trips(test::HostClient& client, const std::atomic<bool>& stop) {
  std::vector<double> trips;
  while (!stop.load()) {
    const auto sent = Clock::now();
    if (!client.send_raw(kStatus)) break;
    while (true) {
      auto line = client.next_line();
      if (!line) return trips;
      if (line->find("\"event\":\"status\"") != std::string::npos) break;
    }
    trips.push_back(milliseconds_between(sent, Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return trips;
}

// The host's resident memory at its highest until `stop`, sampled every 20 ms.
std::uint64_t highest_resident_kb(pid_t pid, const std::atomic<bool>& stop) {
  std::uint64_t highest = 0;
  while (!stop.load()) {
    highest = std::max(highest, resident_kb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return highest;
}

void report_round_trips(benchmark::State& state, std::vector<double> trips) {
  if (trips.empty()) return;
  std::sort(trips.begin(), trips.end());
  state.counters["status_trips"] = static_cast<double>(trips.size());
  state.counters["status_ms_mean"] = std::accumulate(trips.begin(), trips.end(), 0.0) / trips.size();
  state.counters["status_ms_p99"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
  state.counters["status_ms_max"] = trips.back();
}

enum class Flood { none = 0, reading = 1, not_reading = 2 };

// Arg 0: no flood (the baseline); 1: the flooding client reads its answers; 2: it does not.
void BM_HostStatusFlood(benchmark::State& state) {
  const auto flood = static_cast<Flood>(state.range(0));
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    auto asking = host.connect();
    auto flooding = host.connect();
    if (!asking || !flooding || !asking->send_raw(kStatus) || !asking->next_line()) {
      state.SkipWithError("the host did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answer_bytes{0};
    std::vector<std::thread> threads;
    if (flood != Flood::none) {
      std::string chunk;
      for (int i = 0; i < 240; ++i) chunk += kStatus;
      // Blocks once the host stops reading it; shutting the socket down ends it.
      threads.emplace_back([&, chunk] {
        while (!stop.load() && supervisor::write_all(flooding->fd(), chunk)) {
        }
      });
      if (flood == Flood::reading) {
        threads.emplace_back([&] {
          char sink[64 * 1024];
          ssize_t n = 0;
          while ((n = ::read(flooding->fd(), sink, sizeof sink)) > 0) answer_bytes += static_cast<std::uint64_t>(n);
        });
      }
    }
    std::vector<double> trips;
    std::thread asker([&] { trips = status_round_trips(*asking, stop); });
    std::uint64_t highest_kb = 0;
    std::thread sampler([&] { highest_kb = highest_resident_kb(host.pid, stop); });
    std::this_thread::sleep_for(kFloodTime);
    stop.store(true);
    asker.join();
    sampler.join();
    const std::uint64_t during_end_kb = resident_kb(host.pid);
    (void)::shutdown(flooding->fd(), SHUT_RDWR);
    for (auto& thread : threads) thread.join();
    flooding.reset();
    std::this_thread::sleep_for(kSettle);

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["growth_kib"] = static_cast<double>(std::max(highest_kb, during_end_kb)) - before_kb;
    state.counters["after_left_growth_kib"] = static_cast<double>(resident_kb(host.pid)) - before_kb;
    state.counters["flood_answer_mib"] = static_cast<double>(answer_bytes.load()) / (1024.0 * 1024.0);
    report_round_trips(state, std::move(trips));
  }
}
BENCHMARK(BM_HostStatusFlood)
    ->ArgName("flood")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A server printing 30,000 console lines of 16 KB; arg 1 adds a client that never reads
// (arg 0, the baseline, has only the client that started the server, which reads all).
void BM_HostConsoleBacklog(benchmark::State& state) {
  const bool stalled_client = state.range(0) != 0;
  if (!have_programs()) {
    state.SkipWithError("the fixture game server is not built");
    return;
  }
  constexpr int kLines = 30'000;
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    FixtureGame game({"--flood", std::to_string(kLines), "--flood-width", "16384", "--ready-line", "Server ready"});
    auto starting = host.connect();
    auto stalled = stalled_client ? host.connect() : std::nullopt;
    if (!starting || !starting->send_raw(kStatus) || !starting->next_line() ||
        (stalled_client && (!stalled || !stalled->send_raw(kStatus)))) {
      state.SkipWithError("the host did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::atomic<bool> stop{false};
    std::uint64_t highest_kb = 0;
    std::thread sampler([&] { highest_kb = highest_resident_kb(host.pid, stop); });
    const auto began = Clock::now();
    bool started = false;
    if (starting->send_raw(game.start_request("s1"))) {
      while (auto line = starting->next_line()) {
        if (line->find("\"event\":\"server-started\"") != std::string::npos) {
          started = true;
          break;
        }
      }
    }
    const double printing_ms = milliseconds_between(began, Clock::now());
    std::this_thread::sleep_for(kSettle);
    stop.store(true);
    sampler.join();
    const std::uint64_t kept_kb = resident_kb(host.pid);
    stalled.reset();
    std::this_thread::sleep_for(kSettle);
    const std::uint64_t after_left_kb = resident_kb(host.pid);
    if (!started) state.SkipWithError("the server did not start");

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["growth_kib"] = static_cast<double>(highest_kb) - before_kb;
    state.counters["kept_growth_kib"] = static_cast<double>(kept_kb) - before_kb;
    state.counters["after_left_growth_kib"] = static_cast<double>(after_left_kb) - before_kb;
    state.counters["printing_ms"] = printing_ms;
    (void)starting->send_raw("{\"cmd\":\"stop\",\"serverId\":\"s1\"}\n");
    while (auto line = starting->next_line()) {
      if (line->find("\"event\":\"server-stopped\"") != std::string::npos) break;
    }
  }
}
BENCHMARK(BM_HostConsoleBacklog)
    ->ArgName("stalled_client")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace vantrel::bench::client_flood
