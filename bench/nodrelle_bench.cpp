// The console readers of the core addon, per line: in C++ (the baseline) and from Node.js
// through the built nodrelle.node, over the same million realistic lines. The addon's
// calls keep the one-line form, so what this measures beyond the readers is the crossing:
// reading the line out of JavaScript and making the result string.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/minecraft/console.hpp"

namespace {

constexpr std::size_t kLineCount = 1'000'000;

// A mix of the common server styles, coloured and plain, each made unique by its number.
const std::vector<std::string>& nodrelle_bench_lines() {
  static const std::vector<std::string> lines = [] {
    const char* const shapes[] = {
        "[12:34:56] [Server thread/INFO]: Player%zu joined the game",
        "[12:34:56] [Server thread/INFO]: Player%zu[/127.0.0.1:54321] logged in with entity id 42 at (0.5, 64.0, 0.5)",
        "\x1b[0m[12:34:56 INFO]: \x1b[38;2;255;255;85mPlayer%zu left the game\x1b[0m",
        "[12:34:56] [Server thread/INFO] [minecraft/DedicatedServer]: Done (%zu.345s)! For help, type \"help\"",
        "[12:34:56] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running %zums or 50 ticks behind",
        "[12:34:56] [Server thread/INFO]: <Steve> anyone up for the nether? \xc2\xa7"
        "cred text %zu",
        "[12:34:56] [Worker-Main-4/INFO]: Preparing spawn area: %zu%%",
    };
    std::vector<std::string> made;
    made.reserve(kLineCount);
    char buffer[256];
    for (std::size_t i = 0; i < kLineCount; ++i) {
      std::snprintf(buffer, sizeof buffer, shapes[i % std::size(shapes)], i);
      made.emplace_back(buffer);
    }
    return made;
  }();
  return lines;
}

// Wall-clock time, like the Node side's, so that both feel the same machine.
void BM_NodrelleReaderNative(benchmark::State& state) {
  const auto& lines = nodrelle_bench_lines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(vantrel::core::minecraft::is_ready_line(line));
      benchmark::DoNotOptimize(vantrel::core::minecraft::strip_ansi_escapes(line));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_NodrelleReaderNative)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef NODRELLE_ADDON_PATH
// Node reads the lines from a file, then times only the calls; the time it reports is the
// iteration's.
void BM_NodrelleReaderFromNode(benchmark::State& state) {
  const auto& lines = nodrelle_bench_lines();
  char folder_template[] = "/tmp/nodrelle-bench-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  if (folder == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string lines_path = std::string(folder) + "/lines.txt";
  const std::string script_path = std::string(folder) + "/bench.js";
  {
    std::ofstream out(lines_path, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
    std::ofstream script(script_path);
    script
        << "const addon = require(process.argv[2]);\n"
           "const lines = require('fs').readFileSync(process.argv[3], 'utf8').split('\\n');\n"
           "lines.pop();\n"
           "let ready = 0, length = 0;\n"
           "const start = process.hrtime.bigint();\n"
           "for (const line of lines) { if (addon.isReady(line)) ready++; length += addon.stripAnsi(line).length; }\n"
           "const elapsed = process.hrtime.bigint() - start;\n"
           "if (ready === 0 || length === 0) process.exit(1);\n"
           "process.stdout.write(String(elapsed));\n";
  }
  const std::string command =
      "node '" + script_path + "' '" + std::string(NODRELLE_ADDON_PATH) + "' '" + lines_path + "'";
  for (auto _ : state) {
    std::FILE* node = ::popen(command.c_str(), "r");
    char output[64] = {};
    const bool read = node != nullptr && std::fgets(output, sizeof output, node) != nullptr;
    const int status = node != nullptr ? ::pclose(node) : -1;
    if (!read || status != 0) {
      state.SkipWithError("the node script failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(std::strtoull(output, nullptr, 10)) / 1e9);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  std::remove(lines_path.c_str());
  std::remove(script_path.c_str());
  ::rmdir(folder);
}
BENCHMARK(BM_NodrelleReaderFromNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
#endif

}  // namespace
