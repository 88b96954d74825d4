// What the program costs while its game servers wait for players, the cost a laptop feels
// as battery and fan: wake-ups and processor time read from /proc over the same 30 s for
// the program and for its baseline, the same fixture game server run alone.
//   - a `supervise` worker with one ready, silent server, once the network watcher has
//     passed its first minute of fast sampling.
// Counters end in `_wakeups_per_s` (voluntary context switches of every thread of the
// process) and `_cpu_pct` (of one core).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <thread>

#include "launch_fixture.hpp"
#include "process_activity.hpp"

namespace {

using namespace vantrel::bench;
using std::chrono::seconds;

// The network watcher samples every 250 ms for the first minute of a run, every 2 s after.
constexpr seconds kSettle{61};
constexpr seconds kMeasure{30};

const std::vector<std::string> kIdleGame = {"--ready-line", "Server ready"};

bool read_until(LineSource& lines, std::string_view prefix) {
  while (auto line = lines.next()) {
    if (line->starts_with(prefix)) return true;
  }
  return false;
}

bool write_line(int fd, std::string_view line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The processes a process started, as /proc lists them for its main thread.
std::vector<pid_t> children_of(pid_t pid) {
  auto text = vantrel::supervisor::read_whole_file(fmt::format("/proc/{}/task/{}/children", pid, pid));
  std::vector<pid_t> pids;
  if (!text) return pids;
  const char* cursor = text->c_str();
  char* end = nullptr;
  for (long value = std::strtol(cursor, &end, 10); end != cursor; value = std::strtol(cursor, &end, 10)) {
    pids.push_back(static_cast<pid_t>(value));
    cursor = end;
  }
  return pids;
}

// Readings of several processes taken together, and their rates once the interval is over.
class ActivityWindow {
 public:
  explicit ActivityWindow(std::vector<pid_t> pids) : pids_(std::move(pids)), start_(Clock::now()) {
    for (pid_t pid : pids_) before_.push_back(read_process_activity(pid));
  }

  std::vector<ActivityRates> close() const {
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    std::vector<ActivityRates> rates;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      rates.push_back(activity_rates(before_[i], read_process_activity(pids_[i]), secs));
    }
    return rates;
  }

 private:
  std::vector<pid_t> pids_;
  Clock::time_point start_;
  std::vector<ProcessActivity> before_;
};

void report(benchmark::State& state, std::string_view name, const ActivityRates& rates) {
  state.counters[fmt::format("{}_wakeups_per_s", name)] = rates.wakeups_per_s;
  state.counters[fmt::format("{}_cpu_pct", name)] = rates.cpu_percent;
}

void BM_WorkerWithOneIdleServer(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  FixtureGame game(kIdleGame);
  for (auto _ : state) {
    auto baseline = spawn_fixture(kIdleGame);
    if (!baseline) return state.SkipWithError("the fixture did not start");
    LineSource baseline_lines(baseline->stdout_pipe.get());
    if (!read_until(baseline_lines, "Server ready")) return state.SkipWithError("the fixture never got ready");

    vantrel::supervisor::ChildCommand command;
    command.program = game_program().string();
    command.args = {"supervise"};
    command.stdin_mode = vantrel::supervisor::Stdio::pipe;
    command.stdout_mode = vantrel::supervisor::Stdio::pipe;
    command.stderr_mode = vantrel::supervisor::Stdio::null;
    auto worker = vantrel::supervisor::spawn_child(std::move(command));
    if (!worker) return state.SkipWithError("vantrel-game did not start");
    LineSource lines(worker->stdout_pipe.get());
    if (!write_line(worker->stdin_pipe.get(), game.start_request("idle"))) {
      return state.SkipWithError("the start request could not be sent");
    }
    if (!read_until(lines, R"({"event":"server-started")")) return state.SkipWithError("the server never started");
    std::this_thread::sleep_for(kSettle);

    const pid_t worker_pid = worker->handle->pid();
    const auto servers = children_of(worker_pid);
    if (servers.size() != 1) return state.SkipWithError("the worker should run exactly one server");
    const ActivityWindow window({worker_pid, servers[0], baseline->handle->pid()});
    std::this_thread::sleep_for(kMeasure);
    const auto rates = window.close();
    report(state, "worker", rates[0]);
    report(state, "server", rates[1]);
    report(state, "baseline", rates[2]);
    state.SetLabel(fmt::format("busiest worker thread {} at {:.1f}/s", rates[0].busiest_thread,
                               rates[0].busiest_wakeups_per_s));

    worker->stdin_pipe.reset();  // the worker stops its server and ends
    while (lines.next()) {
    }
    (void)worker->handle->wait();
    (void)write_line(baseline->stdin_pipe.get(), "stop\n");
    (void)baseline->handle->wait();
  }
}
BENCHMARK(BM_WorkerWithOneIdleServer)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
