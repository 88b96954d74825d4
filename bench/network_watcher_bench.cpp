// The cost of one network watcher sample: reading this computer's four socket tables (the
// floor of every sample whose tree holds a socket; beside it, proving them readable, all a
// tree without one needs), and finding one process's listeners in a table of 100 or 10,000
// sockets, which a sample does once per owned process and table.
// The TCP listeners come from the kernel's socket diagnostics instead of the tcp tables,
// whose every read walks each connection of the computer: both measured with no extra
// connection and with 2,000 established loopback connections open. Last, one whole sample
// of a tree of one process with one listener, through either, and its parts: finding the
// owned processes, listing the process's descriptors, and the tables.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "game/runner/network/network_watcher.hpp"
#include "game/runner/network/socket_diag.hpp"
#include "game/runner/network/socket_tables.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/unique_fd.hpp"

namespace {

using namespace vantrel::game::runner;
using vantrel::supervisor::unique_fd;

void BM_ReadSocketTables(benchmark::State& state) {
  for (auto _ : state) {
    for (SocketTable table : socket_tables) benchmark::DoNotOptimize(read_socket_table("/proc/net", table));
  }
}
BENCHMARK(BM_ReadSocketTables);

// What a sample of a tree without a socket costs instead: the tables only proven readable.
void BM_CheckSocketTables(benchmark::State& state) {
  for (auto _ : state) {
    for (SocketTable table : socket_tables) benchmark::DoNotOptimize(check_socket_table("/proc/net", table));
  }
}
BENCHMARK(BM_CheckSocketTables);

// What a sample of a tree with a socket now reads: the listeners from the kernel, the udp
// tables from /proc.
void BM_SampleTablesThroughSockDiag(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tcp_listeners_through_sock_diag());
    for (SocketTable table : {SocketTable::udp, SocketTable::udp6}) {
      benchmark::DoNotOptimize(read_socket_table("/proc/net", table));
    }
  }
}
BENCHMARK(BM_SampleTablesThroughSockDiag);

// A TCP socket listening on 127.0.0.1 at a free port, and that address; none on failure.
unique_fd loopback_listener(sockaddr_in& address) {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return unique_fd();
  }
  return listener;
}

// `count` established connections on 127.0.0.1, both ends held open for the program's life.
void hold_loopback_connections(int count) {
  static std::vector<unique_fd> held;
  static int connections = 0;
  if (count <= connections) return;
  sockaddr_in address{};
  const socklen_t length = sizeof address;
  const unique_fd listener = loopback_listener(address);
  if (!listener) return;
  for (; connections < count; ++connections) {
    unique_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    unique_fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!server) return;
    // Reset rather than closed at the end, so that they leave no TIME_WAIT entries behind to
    // slow the tables of the next minute's runs.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    held.push_back(std::move(client));
    held.push_back(std::move(server));
  }
}

// The tcp and tcp6 tables, what a sample read for its TCP listeners before.
void BM_ReadTcpTables(benchmark::State& state) {
  hold_loopback_connections(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (SocketTable table : {SocketTable::tcp, SocketTable::tcp6}) {
      benchmark::DoNotOptimize(read_socket_table("/proc/net", table));
    }
  }
}
BENCHMARK(BM_ReadTcpTables)->ArgName("connections")->Arg(0)->Arg(2000);

void BM_TcpListenersThroughSockDiag(benchmark::State& state) {
  hold_loopback_connections(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listeners = tcp_listeners_through_sock_diag();
    if (!listeners) {
      state.SkipWithError("the kernel refused its socket diagnostics");
      return;
    }
    benchmark::DoNotOptimize(listeners);
  }
}
BENCHMARK(BM_TcpListenersThroughSockDiag)->ArgName("connections")->Arg(0)->Arg(2000);

void BM_ListenersInTable(benchmark::State& state) {
  const auto sockets = static_cast<int>(state.range(0));
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < sockets; ++i) {
    text += fmt::format(
        "{:4}: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
        "0000000000000000 100 0 0 10 0\n",
        i, 1024 + i, 100000 + i);
  }
  // Twenty sockets of the process, spread over the table.
  std::vector<std::string> inodes;
  for (int i = 0; i < 20; ++i) inodes.push_back(std::to_string(100000 + i * sockets / 20));
  for (auto _ : state) benchmark::DoNotOptimize(listeners_in_table(text, SocketTable::tcp, inodes));
  state.SetItemsProcessed(state.iterations() * sockets);
}
BENCHMARK(BM_ListenersInTable)->Arg(100)->Arg(10000);

// An owned tree of one process, `sleep`, holding one listener on 127.0.0.1; killed when the
// benchmark program ends (and by the kernel if it dies first).
class OwnedListener {
 public:
  OwnedListener() : job_(vantrel::supervisor::next_game_ownership_name()) {
    sockaddr_in address{};
    const unique_fd listener = loopback_listener(address);
    // The child keeps the listener across its exec.
    if (!listener || ::fcntl(listener.get(), F_SETFD, 0) != 0) return;
    std::string marker = fmt::format("{}={}", vantrel::supervisor::game_owner_variable, job_.name());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("infinity"), nullptr};
      char* envp[] = {marker.data(), nullptr};
      ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
  }
  ~OwnedListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    job_.released.store(true);
  }
  OwnedListener(const OwnedListener&) = delete;
  OwnedListener& operator=(const OwnedListener&) = delete;

  // The tree as a sample sees it, once the child runs `sleep` with its listener.
  [[nodiscard]] bool ready() const {
    if (pid_ <= 0) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto observed = observe_owned_sockets(&job_, "/proc/self/net");
      if (observed && observed->size() == 1) return true;
      ::usleep(1000);
    }
    return false;
  }
  [[nodiscard]] const vantrel::supervisor::GameJob& job() const { return job_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  vantrel::supervisor::GameJob job_;
  pid_t pid_ = -1;
};

// The tree, once a sample sees it; none, with the benchmark skipped, when it did not start.
const OwnedListener* ready_owned_listener(benchmark::State& state) {
  static OwnedListener instance;
  if (instance.ready()) return &instance;
  state.SkipWithError("the owned listener did not start");
  return nullptr;
}

// One whole sample; "/proc/self/net" holds the same tables as "/proc/net" but is not the
// kernel's own folder by name, so the sample reads the tcp tables there.
void owned_sample(benchmark::State& state, const char* proc_net) {
  const OwnedListener* tree = ready_owned_listener(state);
  if (tree == nullptr) return;
  for (auto _ : state) benchmark::DoNotOptimize(observe_owned_sockets(&tree->job(), proc_net));
}
void BM_OwnedSampleThroughTables(benchmark::State& state) { owned_sample(state, "/proc/self/net"); }
void BM_OwnedSampleThroughSockDiag(benchmark::State& state) { owned_sample(state, "/proc/net"); }
BENCHMARK(BM_OwnedSampleThroughTables);
BENCHMARK(BM_OwnedSampleThroughSockDiag);

// The sample's parts: its scan for the owned processes, and the process's descriptor list.
void BM_SampleFindOwnedProcesses(benchmark::State& state) {
  const OwnedListener* tree = ready_owned_listener(state);
  if (tree == nullptr) return;
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::supervisor::find_owned_processes(tree->job().name()));
}
BENCHMARK(BM_SampleFindOwnedProcesses);

void BM_SampleListSocketInodes(benchmark::State& state) {
  const OwnedListener* tree = ready_owned_listener(state);
  if (tree == nullptr) return;
  const std::string fd_folder = fmt::format("/proc/{}/fd", tree->pid());
  for (auto _ : state) {
    DIR* listing = ::opendir(fd_folder.c_str());
    benchmark::DoNotOptimize(socket_inodes_of_process(listing));
    ::closedir(listing);
  }
}
BENCHMARK(BM_SampleListSocketInodes);

}  // namespace
