// Unpacking a 300 MB archive of 4000 entries: its peak memory stays flat (the
// counter `peak_growth_MiB` is the rise of the resident peak during the unpack), and its
// time beside `unzip -q` of the same archive.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "supervisor/fetcher/zip_unpack.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEntries = 4000;
constexpr std::uint64_t kEntryBytes = 100 * 1000;  // 400 MB unpacked, about 300 MB packed

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
std::int64_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Starts a new resident peak at the present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct UnpackBench {
  vantrel::test::TempDir folder;
  fs::path archive = folder / "jdk.zip";

  UnpackBench() {
    std::vector<vantrel::test::GeneratedEntry> entries;
    for (std::uint64_t i = 0; i < kEntries; ++i) {
      entries.push_back(
          {"jdk/lib/module-" + std::to_string(i / 100) + "/class-" + std::to_string(i) + ".bin", kEntryBytes,
           [i](std::uint64_t offset, std::span<char> out) { vantrel::test::fill_deflatable(i + 1, offset, out); }});
    }
    vantrel::test::write_generated_zip(archive, entries);
  }
};

UnpackBench& bench() {
  static UnpackBench b;
  return b;
}

void BM_UnpackZipArchive300MB(benchmark::State& state) {
  auto& b = bench();
  const fs::path runtime = b.folder / "runtime";
  std::int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(runtime);
    reset_peak();
    const std::int64_t before = status_kb("VmRSS");
    state.ResumeTiming();
    auto done = vantrel::supervisor::unpack_zip_archive(b.archive, runtime, 0, [] { return false; });
    if (!done) state.SkipWithError(done.error().c_str());
    growth = std::max(growth, status_kb("VmHWM") - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(b.archive)) / (1024.0 * 1024.0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kEntries * kEntryBytes));
}

void BM_UnzipQuiet300MB(benchmark::State& state) {
  auto& b = bench();
  const fs::path runtime = b.folder / "unzipped";
  const std::string command = "unzip -q -o '" + b.archive.string() + "' -d '" + runtime.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(runtime);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kEntries * kEntryBytes));
}

BENCHMARK(BM_UnpackZipArchive300MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnzipQuiet300MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
