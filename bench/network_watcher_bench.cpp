// The cost of one network watcher sample: reading this computer's four socket tables (the
// floor of every sample whose tree holds a socket; beside it, proving them readable, all a
// tree without one needs), and finding one process's listeners in a table of 100 or 10,000
// sockets, which a sample does once per owned process and table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "game/runner/socket_tables.hpp"

namespace {

using namespace vantrel::game::runner;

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

}  // namespace
