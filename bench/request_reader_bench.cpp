// Peak resident memory of a `vantrel-game supervise` worker whose standard input is
// flooded with `status` requests for 20 s while nobody reads its answers, beside that of
// an idle worker. The worker reads no further once a few requests wait for its loop, so
// the flood waits in the pipe and the worker stays about as small as the idle one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "launch_fixture.hpp"

namespace {

using namespace vantrel::bench;

constexpr auto kStatusFloodTime = std::chrono::seconds(20);

std::expected<vantrel::supervisor::ChildProcess, int> start_unread_worker() {
  vantrel::supervisor::ChildCommand command;
  command.program = game_program().string();
  command.args = {"supervise"};
  command.stdin_mode = vantrel::supervisor::Stdio::pipe;
  command.stdout_mode = vantrel::supervisor::Stdio::pipe;
  command.stderr_mode = vantrel::supervisor::Stdio::null;
  return vantrel::supervisor::spawn_child(std::move(command));
}

// Writes `status` lines for the flood's time, as fast as the worker takes them; gives the
// bytes it took.
std::uint64_t flood_with_status(int input) {
  ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
  const std::string_view request = "{\"cmd\":\"status\"}\n";
  std::string block;
  while (block.size() + request.size() <= PIPE_BUF) block += request;
  std::uint64_t taken = 0;
  const auto end = Clock::now() + kStatusFloodTime;
  while (Clock::now() < end) {
    const ssize_t n = ::write(input, block.data(), block.size());
    if (n > 0) {
      taken += static_cast<std::uint64_t>(n);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd room{input, POLLOUT, 0};
    (void)::poll(&room, 1, static_cast<int>(std::max<long long>(left, 0)));
  }
  return taken;
}

void measure_worker_memory(benchmark::State& state, bool flooded) {
  if (!fs::exists(game_program())) return state.SkipWithError("build vantrel-game first");
  for (auto _ : state) {
    auto child = start_unread_worker();
    if (!child) return state.SkipWithError("vantrel-game did not start");
    LineSource lines(child->stdout_pipe.get());
    if (!lines.next()) return state.SkipWithError("no ready from the worker");
    const pid_t pid = child->handle->pid();
    if (flooded) {
      // Its answers are not read while the flood lasts.
      state.counters["taken_kB"] =
          benchmark::Counter(static_cast<double>(flood_with_status(child->stdin_pipe.get())) / 1024.0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    state.counters["peak_rss_kB"] = benchmark::Counter(static_cast<double>(process_status_number(pid, "VmHWM")));
    state.counters["rss_kB"] = benchmark::Counter(static_cast<double>(process_status_number(pid, "VmRSS")));
    // Killed: a worker would first answer every request the flood left in the pipe.
    ::kill(pid, SIGKILL);
    (void)child->handle->wait();
  }
}

void BM_SuperviseStatusFloodOutputUnread(benchmark::State& state) { measure_worker_memory(state, true); }
BENCHMARK(BM_SuperviseStatusFloodOutputUnread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SuperviseIdle(benchmark::State& state) { measure_worker_memory(state, false); }
BENCHMARK(BM_SuperviseIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
