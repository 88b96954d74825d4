// The host while a game prints faster than the host relays its console: the real host
// program runs as a child, its real worker runs the fixture game, which prints a flood of
// lines of one width before its ready line, and one client on host.sock reads everything
// (clients that never read may be connected too). Reported: the host's resident memory
// over the same host just before the start, at its highest (VmHWM), 5 s after the server
// has started (the flood relayed) and 5 s after the clients that never read have left, the
// worker's highest, and how long the relay took; beside the baseline of a game that prints
// only its ready line, and of the same flood without the clients that never read.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launch_fixture.hpp"
#include "real_host.hpp"
#include "supervisor/children/command.hpp"
#include "support/host_client.hpp"

namespace vantrel::bench::worker_output {
namespace {

constexpr auto kKeptAfter = std::chrono::seconds(5);

// The host's first child: its one worker. 0 when it has none.
pid_t worker_of(pid_t host) {
  const auto children = supervisor::read_whole_file(fmt::format("/proc/{}/task/{}/children", host, host));
  if (!children || children->empty()) return 0;
  return static_cast<pid_t>(std::strtol(children->c_str(), nullptr, 10));
}

// Reads the client's lines until `server-started`; the console lines and bytes it got.
struct Relayed {
  bool started = false;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};
Relayed read_until_started(int fd) {
  LineSource source(fd);
  Relayed relayed;
  while (auto line = source.next()) {
    if (line->find("\"event\":\"server-started\"") != std::string::npos) {
      relayed.started = true;
      break;
    }
    if (line->find("\"event\":\"server-log\"") != std::string::npos) {
      ++relayed.lines;
      relayed.bytes += line->size() + 1;
    }
  }
  return relayed;
}

// Arg 0: lines the game prints before it is ready; arg 1: their width in bytes with the
// newline; arg 2: how many clients that never read are connected too. Goal with 100 of
// them beside 2,000,000 lines of 200 bytes: at most 64 MiB over idle at the peak, and the
// relay at most 1.5 times as long as without them.
void BM_HostWorkerOutputFlood(benchmark::State& state) {
  const auto lines = state.range(0);
  const auto width = state.range(1);
  const auto stalled_clients = static_cast<std::size_t>(state.range(2));
  if (!have_programs()) {
    state.SkipWithError("the fixture game server is not built");
    return;
  }
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    std::vector<std::string> args = {"--flood-width", std::to_string(width), "--ready-line", "Server ready"};
    if (lines > 0) args.insert(args.begin(), {"--flood", std::to_string(lines)});
    FixtureGame game(args);
    auto reading = host.connect();
    if (!reading || !reading->status()) {
      state.SkipWithError("the host did not answer");
      return;
    }
    // Each is taken in (it has its answer) before the flood, and then reads nothing.
    std::vector<test::HostClient> stalled;
    for (std::size_t i = 0; i < stalled_clients; ++i) {
      auto client = host.connect();
      if (!client || !client->status()) {
        state.SkipWithError("the host did not answer a client that is to read nothing");
        return;
      }
      stalled.push_back(std::move(*client));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    const auto began = Clock::now();
    Relayed relayed;
    if (reading->send_raw(game.start_request("s1"))) relayed = read_until_started(reading->fd());
    const double relay_ms = milliseconds_between(began, Clock::now());
    const pid_t worker = worker_of(host.pid);
    const std::uint64_t worker_peak_kb = worker != 0 ? process_status_number(worker, "VmHWM") : 0;
    std::this_thread::sleep_for(kKeptAfter);
    const std::uint64_t peak_kb = process_status_number(host.pid, "VmHWM");
    const std::uint64_t kept_kb = resident_kb(host.pid);
    std::uint64_t after_left_kb = kept_kb;
    if (!stalled.empty()) {
      stalled.clear();
      std::this_thread::sleep_for(kKeptAfter);
      after_left_kb = resident_kb(host.pid);
    }
    if (!relayed.started) state.SkipWithError("the server did not start");

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["peak_growth_kib"] = static_cast<double>(peak_kb) - static_cast<double>(before_kb);
    state.counters["kept_growth_kib"] = static_cast<double>(kept_kb) - static_cast<double>(before_kb);
    state.counters["after_left_growth_kib"] = static_cast<double>(after_left_kb) - static_cast<double>(before_kb);
    state.counters["worker_peak_kib"] = static_cast<double>(worker_peak_kb);
    state.counters["relay_ms"] = relay_ms;
    state.counters["relayed_lines"] = static_cast<double>(relayed.lines);
    state.counters["relayed_mib"] = static_cast<double>(relayed.bytes) / (1024.0 * 1024.0);
    state.counters["relayed_lines_per_s"] = static_cast<double>(relayed.lines) * 1000.0 / relay_ms;
    (void)reading->send_raw("{\"cmd\":\"stop\",\"serverId\":\"s1\"}\n");
    (void)reading->event_of("server-stopped", std::chrono::seconds(60));
  }
}
BENCHMARK(BM_HostWorkerOutputFlood)
    ->ArgNames({"lines", "width", "stalled_clients"})
    ->Args({0, 200, 0})
    ->Args({2'000'000, 200, 0})
    ->Args({2'000'000, 200, 100})
    ->Args({0, 16384, 1})
    ->Args({30'000, 16384, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace vantrel::bench::worker_output
