// A burst of console commands relayed to a worker that takes nothing for a while: 80,000
// console requests (about 6.5 MB) sent to the real host program for a server that runs the
// fixture game, while its worker is stopped (SIGSTOP) for 2 s. Reported: whether the
// server still runs afterwards, the host's growth in resident memory (its peak over the
// burst) and how many requests it refused as busy; beside it the same burst to a worker
// that runs (the baseline).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launch_fixture.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::bench::Clock;
using vantrel::bench::process_status_number;
using vantrel::core::json::Value;

constexpr std::int64_t kBurst = 80'000;
constexpr auto kPause = std::chrono::seconds(2);

// The processes the host started (its workers), from each of its threads' child lists.
std::vector<pid_t> host_children(pid_t host) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(host) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

struct BurstOutcome {
  std::int64_t refused = 0;
  std::int64_t answered = 0;
  std::int64_t server_ends = 0;  // server-stopped or server-crashed seen during the burst
  bool running_after = false;
  std::uint64_t peak_growth_kb = 0;
  double seconds = 0;
};

std::optional<BurstOutcome> skipped(benchmark::State& state, const char* why) {
  state.SkipWithError(why);
  return std::nullopt;
}

// Starts the fixture's server through a new host, sends the burst (with the worker stopped
// for kPause when `pause`), and waits for every request to be answered.
std::optional<BurstOutcome> relay_burst(benchmark::State& state, bool pause) {
  vantrel::bench::FixtureGame game({"--ready-line", "Server ready"});
  auto host = vantrel::test::HostProcess::start(game.dir / "h");
  if (!host.wait_listening()) return skipped(state, "the host did not start");
  auto client = vantrel::test::HostClient::connect(game.dir / "h" / "host.sock");
  if (!client) return skipped(state, "no connection to the host");
  std::string start = game.start_request("s1");
  start.pop_back();
  client->send(std::string_view(start));
  if (!client->event_of("server-started", std::chrono::seconds(60))) return skipped(state, "the server did not start");
  const auto workers = host_children(host.pid());
  if (workers.size() != 1) return skipped(state, "the host does not have one worker");
  const pid_t worker = workers.front();

  const std::uint64_t before_kb = process_status_number(host.pid(), "VmRSS");
  const auto began = Clock::now();
  if (pause) ::kill(worker, SIGSTOP);
  std::thread sender([&] {
    for (std::int64_t number = 0; number < kBurst; ++number) {
      client->send(Value{{"cmd", "console"},
                         {"serverId", "s1"},
                         {"command", fmt::format("say hello {:08}", number)},
                         {"reqId", number}});
    }
    client->send(R"({"cmd":"status"})");
  });
  BurstOutcome outcome;
  bool handled = false;  // the status answer came: the host has handled the whole burst
  bool resumed = !pause;
  while (!handled || outcome.refused + outcome.answered < kBurst) {
    // The pause lasts its 2 s whether or not the host has handled the burst by then.
    if (!resumed && Clock::now() - began >= kPause) {
      ::kill(worker, SIGCONT);
      resumed = true;
    }
    const auto event = client->next_event(resumed ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(50));
    if (!event) {
      if (resumed) break;
      continue;
    }
    const std::string kind = event->value("event", "");
    if (kind == "status") handled = true;
    if (kind == "error" && event->value("code", "") == "busy") ++outcome.refused;
    if (kind == "console-response") ++outcome.answered;
    if (kind == "server-stopped" || kind == "server-crashed") ++outcome.server_ends;
  }
  sender.join();
  if (!resumed) ::kill(worker, SIGCONT);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const std::uint64_t peak_kb = process_status_number(host.pid(), "VmHWM");
  outcome.peak_growth_kb = peak_kb > before_kb ? peak_kb - before_kb : 0;

  client->send(R"({"cmd":"status"})");
  if (const auto status = client->event_of("status")) {
    for (const auto& server : (*status)["servers"]) {
      outcome.running_after = outcome.running_after || (server["serverId"] == "s1" && server["state"] == "running");
    }
  }
  client->send(R"({"cmd":"shutdown"})");
  (void)host.wait_exit(std::chrono::seconds(60));
  return outcome;
}

void report(benchmark::State& state, const BurstOutcome& outcome) {
  state.counters["refused_busy"] = static_cast<double>(outcome.refused);
  state.counters["answered"] = static_cast<double>(outcome.answered);
  state.counters["server_ends"] = static_cast<double>(outcome.server_ends);
  state.counters["running_after"] = outcome.running_after ? 1 : 0;
  state.counters["host_peak_growth_MiB"] = static_cast<double>(outcome.peak_growth_kb) / 1024.0;
  state.counters["burst_s"] = outcome.seconds;
}

void BM_ConsoleBurstToAPausedWorker(benchmark::State& state) {
  if (!vantrel::bench::have_programs()) return state.SkipWithError("build vantrel-game first");
  for (auto _ : state) {
    const auto outcome = relay_burst(state, true);
    if (!outcome) return;
    report(state, *outcome);
  }
}
BENCHMARK(BM_ConsoleBurstToAPausedWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ConsoleBurstToARunningWorkerBaseline(benchmark::State& state) {
  if (!vantrel::bench::have_programs()) return state.SkipWithError("build vantrel-game first");
  for (auto _ : state) {
    const auto outcome = relay_burst(state, false);
    if (!outcome) return;
    report(state, *outcome);
  }
}
BENCHMARK(BM_ConsoleBurstToARunningWorkerBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
