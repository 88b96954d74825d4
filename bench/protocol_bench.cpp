// The console pipeline's hot path: `server-log` event lines for 120-byte console lines,
// formatted alone and written through the line sink.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"

namespace {

namespace protocol = vantrel::game::protocol;

// A typical console line of 120 bytes, with the escapes such lines carry.
std::string console_line() {
  std::string line = "[12:34:56] [Server thread/INFO]: Player\"Steve\" joined the game \x1b[0m\tfrom 127.0.0.1:54321";
  line.resize(120, 'x');
  return line;
}

void BM_ServerLogLineFormat(benchmark::State& state) {
  const std::string line = console_line();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = protocol::format_event_line(protocol::event::ServerLog{"server-1", line, "stdout"});
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServerLogLineFormat);

void BM_ServerLogLineToDevNull(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const std::string line = console_line();
  {
    protocol::EventSink sink = protocol::line_event_sink(fd);
    for (auto _ : state) sink(protocol::event::ServerLog{"server-1", line, "stdout"});
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerLogLineToDevNull)->ThreadRange(1, 4);

}  // namespace
