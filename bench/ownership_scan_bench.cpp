// The ownership scan reads the environment of every process of the user. Measured with
// 1,000 extra processes of the user running, beside the shell's way of asking the same
// question: grep -l VANTREL_GAME_OWNER=<name> /proc/*/environ.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "supervisor/job/spawn.hpp"
#include "supervisor/job/tree.hpp"

namespace {

using namespace vantrel::supervisor;

// 1,000 sleeping processes of this user, one of them carrying the marker; all killed
// when the benchmark program ends (and by the kernel if it dies first).
class Crowd {
 public:
  static constexpr int size = 1000;

  Crowd() : name_(next_game_ownership_name()) {
    for (int i = 0; i < size; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (i == 0) {
          // One owned member: the scan has something to find.
          std::string marker = std::string(game_owner_variable) + "=" + name_;
          char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("infinity"), nullptr};
          char* envp[] = {marker.data(), nullptr};
          ::execve("/bin/sleep", argv, envp);
        }
        while (true) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Crowd() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<pid_t> pids_;
};

Crowd& crowd() {
  static Crowd instance;
  return instance;
}

void BM_FindOwnedProcesses(benchmark::State& state) {
  const std::string& name = crowd().name();
  std::size_t found = 0;
  for (auto _ : state) {
    auto pids = find_owned_processes(name);
    if (!pids) {
      state.SkipWithError(pids.error().c_str());
      return;
    }
    found = pids->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["owned"] = static_cast<double>(found);
}
BENCHMARK(BM_FindOwnedProcesses)->Unit(benchmark::kMillisecond);

void BM_GrepEnviron(benchmark::State& state) {
  const std::string command = "grep -l 'VANTREL_GAME_OWNER=" + crowd().name() + "' /proc/*/environ >/dev/null 2>&1";
  for (auto _ : state) {
    int status = std::system(command.c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GrepEnviron)->Unit(benchmark::kMillisecond);

}  // namespace
