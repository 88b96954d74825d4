// The benchmarks' entry. The host relay benchmark runs a host in this process, which
// starts this same program as its server worker ("supervise").
#include <benchmark/benchmark.h>

#include <string_view>

namespace vantrel::bench {
int relay_worker_main();
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "supervise") return vantrel::bench::relay_worker_main();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
