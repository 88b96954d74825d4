// The look for links in a world before a backup (`world_link_out`) through a world of 100,000
// folders with 250-byte names, 13 levels down: a chain of twelve such folders, and the
// 100,000 at its foot, each path about 3.3 kB. Reported: the resident memory the look takes
// at its highest over what the process held just before ("peak_over_idle_mib"; goal: at most
// 64 MiB), and its time. Beside it the baseline of the system's own walk of the same folders
// (nftw, links not followed, which holds a listing per level and nothing per folder still to
// be walked). The folders are made once, untimed.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "game/host/backup/world_folder.hpp"
#include "launch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;

constexpr int kWorldFolders = 100'000;
constexpr int kWorldChain = 12;
constexpr std::size_t kWorldNameBytes = 250;

// A 250-byte name that ends in `number`.
std::string world_folder_name(int number) {
  std::string name = std::to_string(number);
  return std::string(kWorldNameBytes - name.size(), 'f') + name;
}

struct DeepWorld {
  vantrel::test::TempDir dir;
  fs::path server = dir / "server";

  DeepWorld() {
    fs::path foot = server / "world";
    for (int level = 0; level < kWorldChain; ++level) foot /= world_folder_name(level);
    fs::create_directories(foot);
    for (int folder = 0; folder < kWorldFolders; ++folder) fs::create_directory(foot / world_folder_name(folder));
  }
};

DeepWorld& deep_world() {
  static DeepWorld world;
  return world;
}

// Runs `look` once per iteration, each from the memory the process holds after the last,
// and reports its highest resident memory over that.
template <class Look>
void measure_world_look(benchmark::State& state, const Look& look) {
  (void)deep_world();
  double peak_over = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The highest resident memory starts again from now.
    if (std::FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", reset);
      std::fclose(reset);
    }
    const double before = static_cast<double>(vantrel::bench::process_status_number(::getpid(), "VmRSS"));
    state.ResumeTiming();
    if (!look()) state.SkipWithError("the look did not go through the world");
    state.PauseTiming();
    peak_over =
        std::max(peak_over, static_cast<double>(vantrel::bench::process_status_number(::getpid(), "VmHWM")) - before);
    state.ResumeTiming();
  }
  state.counters["peak_over_idle_mib"] = peak_over / 1024.0;
}

void BM_WorldLinkLook100kFolders(benchmark::State& state) {
  measure_world_look(state, [] {
    const auto out = reports::world_link_out(deep_world().server.string(),
                                             [](std::string_view) -> std::optional<std::string> { return {}; });
    return out && !*out;
  });
}

int walk_on(const char*, const struct stat*, int, FTW*) { return 0; }

void BM_NftwWalk100kFolders(benchmark::State& state) {
  measure_world_look(state, [] { return ::nftw((deep_world().server / "world").c_str(), walk_on, 32, FTW_PHYS) == 0; });
}

BENCHMARK(BM_NftwWalk100kFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldLinkLook100kFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
