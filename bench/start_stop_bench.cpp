// How long the real program takes to report a start and a stop, beside the time the game
// itself takes for the same. The game is the fixture server: it prints its ready line at
// once, declares no port, and exits as soon as it reads "stop".
//   - start: from starting `vantrel-game launch --json` to its `server-started` line,
//     beside starting the game alone to its ready line;
//   - stop: from SIGINT to the program to its `server-stopped` line, beside writing "stop"
//     to the game alone to its exit.
// The counters are each iteration's own time; the difference of the two is what the
// program adds. BM_LaunchAddedOverGameAlone takes that difference within each iteration,
// the game alone and the launch run back to back under the same load.
#include <benchmark/benchmark.h>

#include "launch_fixture.hpp"

namespace {

using namespace vantrel::bench;

const std::vector<std::string> kGameArgs = {"--ready-line", "Server ready", "--exit-code", "0"};

bool read_until(LineSource& lines, std::string_view prefix) {
  while (auto line = lines.next()) {
    if (line->starts_with(prefix)) return true;
  }
  return false;
}

// One launch: started, seen started, interrupted, seen stopped. Gives the two times.
struct LaunchTimes {
  double start_ms = 0;
  double stop_ms = 0;
};
std::optional<LaunchTimes> launch_once(const FixtureGame& game) {
  const auto start = Clock::now();
  auto child = game.launch();
  if (!child) return std::nullopt;
  LineSource lines(child->stdout_pipe.get());
  LaunchTimes times;
  if (!read_until(lines, R"({"event":"server-started")")) return std::nullopt;
  times.start_ms = milliseconds_between(start, Clock::now());
  const auto interrupted = Clock::now();
  ::kill(child->handle->pid(), SIGINT);
  if (!read_until(lines, R"({"event":"server-stopped")")) return std::nullopt;
  times.stop_ms = milliseconds_between(interrupted, Clock::now());
  while (lines.next()) {
  }
  (void)child->handle->wait();
  return times;
}

std::optional<LaunchTimes> game_alone_once() {
  const auto start = Clock::now();
  auto child = spawn_fixture(kGameArgs);
  if (!child) return std::nullopt;
  LineSource lines(child->stdout_pipe.get());
  LaunchTimes times;
  if (!read_until(lines, "Server ready")) return std::nullopt;
  times.start_ms = milliseconds_between(start, Clock::now());
  const auto asked = Clock::now();
  if (::write(child->stdin_pipe.get(), "stop\n", 5) != 5) return std::nullopt;
  (void)child->handle->wait();
  times.stop_ms = milliseconds_between(asked, Clock::now());
  return times;
}

template <class Run>
void measure(benchmark::State& state, Run run, bool stop) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  double total = 0, worst = 0;
  for (auto _ : state) {
    auto times = run();
    if (!times) return state.SkipWithError("the run did not go as planned");
    const double ms = stop ? times->stop_ms : times->start_ms;
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    worst = std::max(worst, ms);
  }
  state.counters["mean_ms"] = benchmark::Counter(total / static_cast<double>(state.iterations()));
  state.counters["worst_ms"] = benchmark::Counter(worst);
}

// A user's launches find the program's build id recorded by an earlier one; the first
// launch of a fresh game folder hashes the program file instead, and is not timed.
void BM_LaunchStartToServerStarted(benchmark::State& state) {
  FixtureGame game(kGameArgs);
  (void)launch_once(game);
  measure(
      state, [&] { return launch_once(game); }, false);
}
void BM_GameAloneSpawnToReady(benchmark::State& state) { measure(state, game_alone_once, false); }
void BM_LaunchInterruptToServerStopped(benchmark::State& state) {
  FixtureGame game(kGameArgs);
  (void)launch_once(game);
  measure(
      state, [&] { return launch_once(game); }, true);
}
void BM_GameAloneStopToExit(benchmark::State& state) { measure(state, game_alone_once, true); }

// The start the program adds to the game's own: per iteration the game alone to its ready
// line and `launch` to `server-started`, in turns which goes first, so that a change of
// load between the two falls on both alike. An iteration's time is its difference (0 when
// the launch happened to be the faster).
void BM_LaunchAddedOverGameAlone(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  FixtureGame game(kGameArgs);
  (void)launch_once(game);
  double added_total = 0, added_worst = 0, game_total = 0;
  bool launch_first = false;
  for (auto _ : state) {
    std::optional<LaunchTimes> alone, launched;
    if (launch_first) launched = launch_once(game);
    alone = game_alone_once();
    if (!launch_first) launched = launch_once(game);
    launch_first = !launch_first;
    if (!alone || !launched) return state.SkipWithError("the run did not go as planned");
    const double added = launched->start_ms - alone->start_ms;
    state.SetIterationTime(std::max(added, 0.0) / 1000.0);
    added_total += added;
    added_worst = std::max(added_worst, added);
    game_total += alone->start_ms;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["added_mean_ms"] = benchmark::Counter(added_total / runs);
  state.counters["added_worst_ms"] = benchmark::Counter(added_worst);
  state.counters["game_mean_ms"] = benchmark::Counter(game_total / runs);
}

BENCHMARK(BM_LaunchStartToServerStarted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_GameAloneSpawnToReady)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_LaunchInterruptToServerStopped)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_GameAloneStopToExit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_LaunchAddedOverGameAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
