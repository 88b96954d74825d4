// The host under a crowd: 10,000 connections to host.sock from this process, all held
// open, against the real host program started with the 1,024 open files a desktop
// session gives. Reported: the host's resident memory and threads
// with the crowd connected, beside the same host idle just before (the baseline), and
// how many clients it served and how many it turned away as busy.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "launch_fixture.hpp"
#include "supervisor/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::bench::process_status_number;
using vantrel::supervisor::unique_fd;

constexpr int kCrowd = 10'000;

unique_fd connect_to(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

// The first line the host sends, within 30 s; empty when none came.
std::string first_line(int fd) {
  std::string line;
  const auto give_up = vantrel::bench::Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && vantrel::bench::Clock::now() < give_up) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Run in the host's child before it starts: the soft limit a desktop session gives.
int desktop_open_file_limit(std::intptr_t soft) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  limit.rlim_cur = std::min(static_cast<rlim_t>(soft), limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

bool raise_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void BM_HostWithTenThousandClientsConnected(benchmark::State& state) {
  if (!raise_open_file_limit(kCrowd + 1000)) {
    state.SkipWithError("this process may not hold 10,000 sockets");
    return;
  }
  for (auto _ : state) {
    vantrel::test::TempDir dir;
    vantrel::supervisor::ChildCommand command;
    command.program = vantrel::bench::game_program().string();
    command.args = {"host"};
    command.env_changes = {{"VANTREL_HOST_DIR", (dir / "h").string()}};
    command.stdin_mode = vantrel::supervisor::Stdio::null;
    command.stdout_mode = vantrel::supervisor::Stdio::null;
    command.stderr_mode = vantrel::supervisor::Stdio::null;
    command.pre_exec_hooks.push_back({desktop_open_file_limit, 1024});
    auto host = vantrel::supervisor::spawn_child(std::move(command));
    if (!host) {
      state.SkipWithError("the host did not start");
      return;
    }
    const pid_t pid = host->handle->pid();
    const fs::path socket_path = dir / "h" / "host.sock";
    const auto give_up = vantrel::bench::Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir / "h" / "host.json") && vantrel::bench::Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.counters["idle_rss_kib"] = static_cast<double>(process_status_number(pid, "VmRSS"));
    state.counters["idle_threads"] = static_cast<double>(process_status_number(pid, "Threads"));

    std::vector<unique_fd> crowd;
    crowd.reserve(kCrowd);
    for (int i = 0; i < kCrowd; ++i) {
      unique_fd client = connect_to(socket_path);
      if (!client) break;
      // A client already turned away makes the send fail, not end this program.
      constexpr std::string_view kStatus = "{\"cmd\":\"status\"}\n";
      (void)::send(client.get(), kStatus.data(), kStatus.size(), MSG_NOSIGNAL);
      crowd.push_back(std::move(client));
    }
    int served = 0;
    int busy = 0;
    for (const auto& client : crowd) {
      const std::string line = first_line(client.get());
      served += line.find("\"event\":\"status\"") != std::string::npos;
      busy += line.find("\"code\":\"busy\"") != std::string::npos;
    }
    state.counters["connected"] = static_cast<double>(crowd.size());
    state.counters["served"] = served;
    state.counters["busy"] = busy;
    state.counters["rss_kib"] = static_cast<double>(process_status_number(pid, "VmRSS"));
    state.counters["peak_rss_kib"] = static_cast<double>(process_status_number(pid, "VmHWM"));
    state.counters["threads"] = static_cast<double>(process_status_number(pid, "Threads"));
    state.counters["alive"] = host->handle->try_wait().value_or(std::nullopt).has_value() ? 0 : 1;

    crowd.clear();
    (void)host->handle->with_live_pid([](pid_t live) { return ::kill(live, SIGTERM); });
    (void)host->handle->wait();
  }
}
BENCHMARK(BM_HostWithTenThousandClientsConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
