// A neighbour of the same user that keeps many processes coming and going, and holds
// the memory locks of its processes most of the time, as a program forking without pause
// does: reading the environment of one of them waits on that lock.
//
//   process_crowd FORKERS REFILL SECONDS
//
// Starts FORKERS processes, each with a memory map of many mappings (copying the map is
// what a fork does under its lock), that fork short-lived children without pause, and
// keeps REFILL short-lived children of its own alive, each replaced as soon as it ends.
// Prints "ready" once all are running, and ends after SECONDS, taking every process it
// started with it (their parent-death signal).
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMappings = 20000;

void die_with(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
}

// 5 to 45 ms, then gone.
[[noreturn]] void live_briefly() {
  const timespec pause{0, (5 + ::getpid() % 41) * 1'000'000L};
  ::nanosleep(&pause, nullptr);
  ::_exit(0);
}

[[noreturn]] void fork_without_pause(time_t until) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t span = static_cast<std::size_t>(kMappings) * 2 * static_cast<std::size_t>(page);
  char* base = static_cast<char*>(::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) ::_exit(1);
  // Every other page opened and touched: as many mappings as pages opened.
  for (int i = 0; i < kMappings; ++i) {
    char* at = base + static_cast<std::size_t>(i) * 2 * static_cast<std::size_t>(page);
    ::mprotect(at, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE);
    *at = 1;
  }
  // Nobody collects the children: the kernel does.
  ::signal(SIGCHLD, SIG_IGN);
  const pid_t self = ::getpid();
  while (::time(nullptr) < until) {
    if (::fork() == 0) {
      die_with(self);
      live_briefly();
    }
  }
  ::_exit(0);
}

pid_t start_short_lived() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    die_with(parent);
    live_briefly();
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: process_crowd FORKERS REFILL SECONDS\n", stderr);
    return 2;
  }
  const int forkers = std::atoi(argv[1]);
  const int refill = std::atoi(argv[2]);
  const time_t until = ::time(nullptr) + std::atoi(argv[3]);
  const pid_t self = ::getpid();
  for (int i = 0; i < forkers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      die_with(self);
      fork_without_pause(until);
    }
    if (pid < 0) return 1;
  }
  for (int i = 0; i < refill; ++i) {
    if (start_short_lived() < 0) return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  while (::time(nullptr) < until) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;
    // A forker ends only at the end; a short-lived child is replaced.
    if (start_short_lived() < 0) break;
  }
  return 0;
}
