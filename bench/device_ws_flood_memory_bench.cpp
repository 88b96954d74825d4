// The host's memory around floods at the device's own TLS port: 10,000 connections from a
// process of their own that each send the first byte of a TLS hello and nothing more, each
// opened again the moment the host closes it, at a host with the machine's own limit of open
// files (its places for connections that have not signed in at their most), linked with the
// device's own TLS. Three rounds of a 20 s flood, each followed by 30 s without one.
// Counters: the host's resident memory before the first flood, 30 s after each flood ended
// (goal: within 64 MiB of before), and its peak (goal: at most 256 MiB); how often the flood
// came back. The baseline is the same host, linked, over one round without a flood.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/device_link_service.hpp"
#include "support/flood_process.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace test = vantrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFloodConnections = 10'000;
constexpr auto kFloodTime = 20s;
constexpr auto kQuietTime = 30s;

// The flood needs more descriptors than a desktop session's soft limit allows.
void allow_every_open_file() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::stod(line.substr(field.size() + 1)) / 1024.0;  // the kernel writes kB
  }
  return 0;
}

void host_memory_around_floods(benchmark::State& state, int rounds, bool flood) {
  allow_every_open_file();
  test::TempDir dir;
  test::DeviceLinkService service(dir.path());
  service.provision_device_tls(true);
  auto host = test::HostProcess::start(dir / "h", {}, {{"VANTREL_HOST_LINK_POLL_MS", "0"}});
  if (!host.wait_listening()) return state.SkipWithError("the host did not start");
  auto app = test::HostClient::connect(dir / "h" / "host.sock");
  const std::optional<std::uint16_t> port = app ? service.link(*app, dir / "h") : std::nullopt;
  if (!port) return state.SkipWithError("the device could not be linked (are the test programs built?)");
  // What every connection shares is made once, by a browser, before anything is counted.
  if (!service.browser_signs_in(*port)) return state.SkipWithError("the browser was not signed in");

  const double before = status_mib(host.pid(), "VmRSS");
  std::vector<double> after;  // each round's
  double reopened_per_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      if (flood) {
        test::FloodProcess attack(*port, kFloodConnections, test::FirstTlsByte{});
        const auto began = Clock::now();
        std::this_thread::sleep_for(kFloodTime);
        reopened_per_s =
            static_cast<double>(attack.reopened()) / std::chrono::duration<double>(Clock::now() - began).count();
      } else {
        std::this_thread::sleep_for(kFloodTime);
      }
      std::this_thread::sleep_for(kQuietTime);
      after.push_back(status_mib(host.pid(), "VmRSS"));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = status_mib(host.pid(), "VmHWM");
  double worst_after = before;
  for (std::size_t round = 0; round < after.size(); ++round) {
    state.counters[fmt::format("rss_after_{}_mib", round + 1)] = after[round];
    worst_after = std::max(worst_after, after[round]);
  }
  state.counters["kept_after_mib"] = worst_after - before;
  state.counters["flood_reopened_per_s"] = reopened_per_s;
  // Still answering after it all.
  state.counters["signs_in_after"] = service.browser_signs_in(*port) ? 1 : 0;
  app.reset();
  (void)host.stop(SIGTERM);
}

void BM_HostMemoryWithoutAFlood(benchmark::State& state) { host_memory_around_floods(state, 1, false); }

void BM_HostMemoryAroundOneByteFloods(benchmark::State& state) { host_memory_around_floods(state, 3, true); }

BENCHMARK(BM_HostMemoryWithoutAFlood)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_HostMemoryAroundOneByteFloods)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
