// Resident memory of an idle `vantrel-game supervise` worker once it has answered
// `hello`, beside that of an idle `cat`, the floor for any process on this machine.
#include <benchmark/benchmark.h>

#include <thread>

#include "launch_fixture.hpp"

namespace {

using namespace vantrel::bench;

std::uint64_t process_status_kb(pid_t pid, std::string_view field) {
  auto status = vantrel::supervisor::read_whole_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const auto at = status->find(field);
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + field.size(), nullptr, 10);
}

void report_idle_memory(benchmark::State& state, pid_t pid) {
  // Settled: whatever the answer set off has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  state.counters["rss_kB"] = benchmark::Counter(static_cast<double>(process_status_kb(pid, "VmRSS:")));
  state.counters["anon_kB"] = benchmark::Counter(static_cast<double>(process_status_kb(pid, "RssAnon:")));
  state.counters["file_kB"] = benchmark::Counter(static_cast<double>(process_status_kb(pid, "RssFile:")));
}

vantrel::supervisor::ChildCommand piped(std::string program, std::vector<std::string> args) {
  vantrel::supervisor::ChildCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.stdin_mode = vantrel::supervisor::Stdio::pipe;
  command.stdout_mode = vantrel::supervisor::Stdio::pipe;
  command.stderr_mode = vantrel::supervisor::Stdio::null;
  return command;
}

void BM_SuperviseIdleAfterHello(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game first");
  for (auto _ : state) {
    auto child = vantrel::supervisor::spawn_child(piped(game_program().string(), {"supervise"}));
    if (!child) return state.SkipWithError("vantrel-game did not start");
    LineSource lines(child->stdout_pipe.get());
    (void)lines.next();  // the first ready
    const std::string hello = "{\"cmd\":\"hello\",\"protocol\":1}\n";
    if (::write(child->stdin_pipe.get(), hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
      return state.SkipWithError("hello could not be sent");
    }
    auto answer = lines.next();
    if (!answer || !answer->starts_with(R"({"event":"ready")")) return state.SkipWithError("no answer to hello");
    report_idle_memory(state, child->handle->pid());
    child->stdin_pipe.reset();
    while (lines.next()) {
    }
    (void)child->handle->wait();
  }
}
BENCHMARK(BM_SuperviseIdleAfterHello)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CatIdle(benchmark::State& state) {
  for (auto _ : state) {
    auto child = vantrel::supervisor::spawn_child(piped("cat", {}));
    if (!child) return state.SkipWithError("cat did not start");
    if (::write(child->stdin_pipe.get(), "x\n", 2) != 2) return state.SkipWithError("cat did not read");
    LineSource lines(child->stdout_pipe.get());
    (void)lines.next();
    report_idle_memory(state, child->handle->pid());
    child->stdin_pipe.reset();
    (void)child->handle->wait();
  }
}
BENCHMARK(BM_CatIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
