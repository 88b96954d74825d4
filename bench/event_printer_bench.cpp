// The terminal sink of a probe under a chatty server: the cost of one console line once
// the event log is full must stay flat (the oldest console line gives way in constant
// time), so a server that talks for hours does not slow its own probe down.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "game/cli/event_printer.hpp"
#include "game/protocol/event.hpp"

namespace {

using namespace vantrel::game;

void BM_ObservedConsoleLine(benchmark::State& state) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto watch = std::make_shared<cli::TerminalWatch>();
  auto sink = cli::terminal_event_sink(watch, true, true, cli::TerminalOutput{null_fd, null_fd});
  sink(protocol::event::ServerStarted{"bench"});
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i) {
    sink(protocol::event::ServerLog{"bench", "[12:34:56 INFO]: warming up the log", "stdout"});
  }
  for (auto _ : state) {
    sink(protocol::event::ServerLog{"bench", "[12:34:56 INFO]: Steve placed a block at 12 64 -3", "stdout"});
  }
  ::close(null_fd);
}
// Below the cap and at it: the two should cost about the same per line.
BENCHMARK(BM_ObservedConsoleLine)->Arg(100)->Arg(static_cast<int>(cli::kEventLogLimit));

}  // namespace
