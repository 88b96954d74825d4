// Console lines parsed per second: every question the process monitor asks of one line
// of a Minecraft server (joined, left, logged in, player limit, ready), over a mix of
// plain and coloured lines of the common server styles.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "core/minecraft/console.hpp"

namespace {

using namespace vantrel::core::minecraft;

constexpr std::array<std::string_view, 8> lines = {
    "[12:34:56] [Server thread/INFO]: Steve joined the game",
    "[12:34:56] [Server thread/INFO]: Steve[/127.0.0.1:54321] logged in with entity id 42 at (0.5, 64.0, 0.5)",
    "\x1b[0m[12:34:56 INFO]: \x1b[38;2;255;255;85mAlex left the game\x1b[0m",
    "[12:34:56] [Server thread/INFO] [minecraft/DedicatedServer]: Done (12.345s)! For help, type \"help\"",
    "[12:34:56] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running 2500ms or 50 ticks behind",
    "[12:34:56] [Server thread/INFO]: <Steve> anyone up for the nether? \xc2\xa7"
    "cred text",
    "[12:34:56 INFO]: max-players=20",
    "[12:34:56] [Worker-Main-4/INFO]: Preparing spawn area: 83%",
};

void BM_ConsoleLine(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view line = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(player_from_console_line(line, " joined the game"));
    benchmark::DoNotOptimize(player_from_console_line(line, " left the game"));
    benchmark::DoNotOptimize(player_from_login_line(line, "logged in with entity id"));
    benchmark::DoNotOptimize(player_from_login_line(line, "logged out due to"));
    benchmark::DoNotOptimize(max_players_from_line(line));
    benchmark::DoNotOptimize(is_ready_line(line));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleLine);

void BM_StripAnsiEscapes(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strip_ansi_escapes(lines[i++ % lines.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StripAnsiEscapes);

}  // namespace
