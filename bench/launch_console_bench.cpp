// The console path end to end, as a user's application sees it: the real program
// (`vantrel-game launch --json`) hosts a fixture server that floods its console with
// the lines of a busy Minecraft server, and a reader takes the program's event lines off
// a pipe; beside it, `cat` carrying the same server's output over the same kind of pipe,
// which is the most any program can do with those bytes. A third run reads slowly and
// samples the program's resident memory, which must stay flat: the server is held back
// instead of its lines piling up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "launch_fixture.hpp"

namespace {

using namespace vantrel::bench;

constexpr long kFloodLines = 2'000'000;
constexpr long kLineBytes = 120;  // with its newline

std::vector<std::string> flood_args(long lines, long width) {
  return {"--flood",   std::to_string(lines), "--flood-width", std::to_string(width), "--flood-style",
          "minecraft", "--ready-line",        "Server ready",  "--exit-after-output"};
}

struct Drained {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

// Reads the pipe to its end, counting bytes and lines.
Drained drain(int fd) {
  Drained drained;
  static char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return drained;
    drained.bytes += static_cast<std::uint64_t>(n);
    drained.lines += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
  }
}

void report_flood_rates(benchmark::State& state, double seconds, std::uint64_t console_lines, std::uint64_t out_bytes) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(console_lines) / seconds);
  state.counters["console_MB/s"] = benchmark::Counter(static_cast<double>(console_lines * kLineBytes) / seconds / 1e6);
  state.counters["output_MB/s"] = benchmark::Counter(static_cast<double>(out_bytes) / seconds / 1e6);
}

void BM_LaunchJsonConsoleFlood(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  FixtureGame game(flood_args(kFloodLines, kLineBytes));
  double seconds = 0;
  std::uint64_t out_bytes = 0, events = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto child = game.launch();
    if (!child) return state.SkipWithError("vantrel-game did not start");
    const Drained drained = drain(child->stdout_pipe.get());
    (void)child->handle->wait();
    const auto end = Clock::now();
    seconds += std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    out_bytes += drained.bytes;
    events += drained.lines;
  }
  if (events < static_cast<std::uint64_t>(kFloodLines) * state.iterations()) {
    state.SkipWithError("console lines went missing");
  }
  report_flood_rates(state, seconds, static_cast<std::uint64_t>(kFloodLines) * state.iterations(), out_bytes);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LaunchJsonConsoleFlood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_CatOfTheSameFlood(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  std::string script = "'" + fixture_program().string() + "'";
  for (const auto& arg : flood_args(kFloodLines, kLineBytes)) script += " '" + arg + "'";
  script += " | cat";
  double seconds = 0;
  std::uint64_t out_bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    vantrel::supervisor::ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stdin_mode = vantrel::supervisor::Stdio::null;
    command.stdout_mode = vantrel::supervisor::Stdio::pipe;
    auto child = vantrel::supervisor::spawn_child(std::move(command));
    if (!child) return state.SkipWithError("sh did not start");
    const Drained drained = drain(child->stdout_pipe.get());
    (void)child->handle->wait();
    const auto end = Clock::now();
    seconds += std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    out_bytes += drained.bytes;
  }
  report_flood_rates(state, seconds, static_cast<std::uint64_t>(kFloodLines) * state.iterations(), out_bytes);
}
BENCHMARK(BM_CatOfTheSameFlood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// 300,000 lines of 1000 bytes (about 300 MB) read 64 KiB at a time with a pause of 1 ms
// after each read; the program's resident memory is sampled every 16 reads.
void BM_LaunchJsonSlowReaderMemory(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  FixtureGame game(flood_args(300'000, 1000));
  std::uint64_t growth_kb = 0, first_kb = 0, peak_kb = 0;
  for (auto _ : state) {
    auto child = game.launch();
    if (!child) return state.SkipWithError("vantrel-game did not start");
    const pid_t pid = child->handle->pid();
    static char buffer[1 << 16];
    std::uint64_t reads = 0;
    std::uint64_t start_kb = 0;
    while (true) {
      const ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      ++reads;
      if (reads == 16) start_kb = resident_kb(pid);  // once the run is under way
      if (reads > 16 && reads % 16 == 0) peak_kb = std::max(peak_kb, resident_kb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)child->handle->wait();
    first_kb = start_kb;
    growth_kb = std::max(growth_kb, peak_kb - std::min(peak_kb, start_kb));
  }
  state.counters["rss_start_kB"] = benchmark::Counter(static_cast<double>(first_kb));
  state.counters["rss_peak_kB"] = benchmark::Counter(static_cast<double>(peak_kb));
  state.counters["rss_growth_kB"] = benchmark::Counter(static_cast<double>(growth_kb));
}
BENCHMARK(BM_LaunchJsonSlowReaderMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
