// The console pipeline of a running server: the fixture game server prints 10
// million 120-byte lines, and they travel from its pipe through an output pump,
// the bounded line channel and the monitor's examination (Minecraft players and
// readiness) to a line sink that counts them; beside it, `cat` reading the same
// output from the same kind of pipe. The ratio of the two line rates is the
// pipeline's cost. A third run floods a sink that is slower than the child and
// samples this process's resident memory, which must stay flat: the child is
// held back instead of its lines piling up.
//
// The fixture is the supervisor tests' fixture_game_server, built beside this
// program when the tests are built.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "supervisor/children/command.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/process_engine/monitor.hpp"

namespace {

using namespace vantrel::supervisor;

constexpr long flood_lines = 10'000'000;
constexpr long line_bytes = 120;  // with its newline

std::filesystem::path fixture_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path().parent_path() / "test-programs" / "fixture_game_server";
}

bool have_fixture(benchmark::State& state) {
  if (std::filesystem::exists(fixture_program())) return true;
  state.SkipWithError("fixture_game_server is built with the tests; build them first");
  return false;
}

std::uint64_t resident_kb() {
  auto status = read_whole_file("/proc/self/status");
  if (!status) return 0;
  const auto at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + 6, nullptr, 10);
}

std::shared_ptr<ProcessEngine> flood_engine(long lines, long width) {
  ProcessLaunch launch;
  launch.program = fixture_program().string();
  launch.args = {"--flood", std::to_string(lines), "--flood-width", std::to_string(width), "--exit-after-output"};
  return make_default_engine(std::move(launch));
}

void BM_ConsolePipeline(benchmark::State& state) {
  if (!have_fixture(state)) return;
  std::uint64_t lines = 0, bytes = 0;
  for (auto _ : state) {
    auto engine = flood_engine(flood_lines, line_bytes);
    auto result = monitor_game_process(
        engine, "/", make_shared_flag(),
        [&](std::string text, std::string_view) {
          ++lines;
          bytes += text.size() + 1;
        },
        [] {});
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsolePipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CatOverTheSamePipe(benchmark::State& state) {
  if (!have_fixture(state)) return;
  const std::string script = fmt::format("'{}' --flood {} --flood-width {} --exit-after-output | cat > /dev/null",
                                         fixture_program().string(), flood_lines, line_bytes);
  for (auto _ : state) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    auto ran = capture_output(std::move(command));
    if (!ran || ran->wait_status != 0) state.SkipWithError("the shell pipeline failed");
  }
  const double lines = static_cast<double>(flood_lines) * static_cast<double>(state.iterations());
  state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(lines * line_bytes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatOverTheSamePipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 500,000 lines of 1000 bytes (about 500 MB) into a sink that pauses 1 ms after
// every 1000 lines; the resident memory is sampled every 10,000 lines.
void BM_SlowSinkMemory(benchmark::State& state) {
  if (!have_fixture(state)) return;
  std::uint64_t growth_kb = 0;
  for (auto _ : state) {
    auto engine = flood_engine(500'000, 1000);
    const std::uint64_t start_kb = resident_kb();
    std::uint64_t peak_kb = start_kb;
    std::uint64_t seen = 0;
    auto result = monitor_game_process(
        engine, "/", make_shared_flag(),
        [&](std::string, std::string_view) {
          if (++seen % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (seen % 10000 == 0) peak_kb = std::max(peak_kb, resident_kb());
        },
        [] {});
    if (!result) state.SkipWithError(result.error().c_str());
    growth_kb = std::max(growth_kb, peak_kb - std::min(peak_kb, start_kb));
  }
  state.counters["rss_growth_kB"] = benchmark::Counter(static_cast<double>(growth_kb));
}
BENCHMARK(BM_SlowSinkMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
