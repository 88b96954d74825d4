// The look for links in a world before a backup (`world_link_out`) through a world of 100,000
// folders with 250-byte names, 13 levels down: a chain of twelve such folders, and the
// 100,000 at its foot, each path about 3.3 kB. Reported: the resident memory the look takes
// at its highest over what the process held just before ("peak_over_idle_mib"; goal: at most
// 64 MiB), and its time. Beside it the baseline of the system's own walk of the same folders
// (nftw, links not followed, which holds a listing per level and nothing per folder still to
// be walked); and the look recording what stands at each name (`WorldNodes`), over those
// folders and over 100,000 files, beside the look that does not. The folders are made once,
// untimed.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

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

// The same look recording what stands at each name, to be held against what restic read.
void BM_WorldLinkLookRecordingNodes100kFolders(benchmark::State& state) {
  measure_world_look(state, [] {
    reports::WorldNodes nodes;
    const auto out = reports::world_link_out(
        deep_world().server.string(), [](std::string_view) -> std::optional<std::string> { return {}; },
        reports::world_look_limit, reports::world_look_depth, nullptr, &nodes);
    return out && !*out && nodes.size() > static_cast<std::size_t>(kWorldFolders);
  });
}

// A world of 100,000 empty files in 100 folders: the look reads each file's inode (one
// lstat a name) only when it records them.
constexpr int kFlatWorldFolders = 100;
constexpr int kFlatWorldFiles = 100'000;

struct FlatWorld {
  vantrel::test::TempDir dir;
  fs::path server = dir / "server";

  FlatWorld() {
    for (int folder = 0; folder < kFlatWorldFolders; ++folder) {
      const fs::path region = server / "world" / fmt::format("region-{}", folder);
      fs::create_directories(region);
      for (int file = 0; file < kFlatWorldFiles / kFlatWorldFolders; ++file) {
        std::FILE* made = std::fopen((region / fmt::format("r.{}.mca", file)).c_str(), "w");
        if (made != nullptr) std::fclose(made);
      }
    }
  }
};

FlatWorld& flat_world() {
  static FlatWorld world;
  return world;
}

void BM_WorldLinkLook100kFiles(benchmark::State& state) {
  (void)flat_world();
  measure_world_look(state, [] {
    const auto out = reports::world_link_out(flat_world().server.string(),
                                             [](std::string_view) -> std::optional<std::string> { return {}; });
    return out && !*out;
  });
}

void BM_WorldLinkLookRecordingNodes100kFiles(benchmark::State& state) {
  (void)flat_world();
  measure_world_look(state, [] {
    reports::WorldNodes nodes;
    const auto out = reports::world_link_out(
        flat_world().server.string(), [](std::string_view) -> std::optional<std::string> { return {}; },
        reports::world_look_limit, reports::world_look_depth, nullptr, &nodes);
    return out && !*out && nodes.size() > static_cast<std::size_t>(kFlatWorldFiles);
  });
}

BENCHMARK(BM_NftwWalk100kFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldLinkLook100kFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldLinkLookRecordingNodes100kFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldLinkLook100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldLinkLookRecordingNodes100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
