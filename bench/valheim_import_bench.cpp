// Staging a Valheim world zipped with 50,000 chunk files of 2 KiB, beside `unzip -q` of
// the same zip into a fresh folder. Goal: at most 2 times the time of `unzip -q`. Staging
// puts the world on the disk before its record says it is whole, which `unzip` does not:
// beside it, `unzip -q` followed by a sync of the filesystem (`sync -f`) is the unpacking
// that is on the disk too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "supervisor/world_import/stage_world.hpp"
#include "support/temp_dir.hpp"
#include "support/world_saves.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace wi = vantrel::core::engine::world_import;

constexpr int kChunks = 50000;
constexpr std::uint64_t kChunkBytes = 2048;

std::vector<vantrel::test::GeneratedEntry> valheim_world_entries() {
  std::vector<vantrel::test::GeneratedEntry> entries;
  const auto fixed = [](std::string bytes) {
    return [bytes](std::uint64_t offset, std::span<char> out) {
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    };
  };
  const std::string metadata = vantrel::test::fwl_file({});
  const std::string marker = vantrel::test::valheim_marker();
  entries.push_back({"Camp/_main.1.fwl2", metadata.size(), fixed(metadata)});
  entries.push_back({"Camp/_main.1.db2", 1 << 20, [](std::uint64_t offset, std::span<char> out) {
                       vantrel::test::fill_deflatable(7, offset, out);
                     }});
  entries.push_back({"Camp/_main.1.ok", marker.size(), fixed(marker)});
  for (int i = 0; i < kChunks; ++i) {
    entries.push_back({fmt::format("Camp/chunks/{}/{}_{}.chunk", i / 1000, i % 250, i / 250), kChunkBytes,
                       [i](std::uint64_t offset, std::span<char> out) {
                         vantrel::test::fill_deflatable(static_cast<std::uint64_t>(i) + 100, offset, out);
                       }});
  }
  return entries;
}

struct ZippedWorld {
  vantrel::test::TempDir folder;
  fs::path zip = folder / "worlds_local.zip";

  ZippedWorld() { vantrel::test::write_generated_zip(zip, valheim_world_entries()); }
};

ZippedWorld& zipped_world() {
  static ZippedWorld world;
  return world;
}

void BM_StageValheimZip50kChunks(benchmark::State& state) {
  auto& b = zipped_world();
  const fs::path stage = b.folder / "stage";
  vantrel::core::descriptor::GameDescriptor valheim;
  valheim.id = "valheim";
  valheim.name = "Valheim";
  const wi::EmitImportEvent ignore = [](const wi::ImportEvent&) {};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(stage);
    state.ResumeTiming();
    auto result = vantrel::supervisor::world_import::stage_world(valheim, b.zip.string(), stage, {}, ignore);
    if (!std::holds_alternative<wi::StagePlan>(result)) state.SkipWithError("the world was not staged");
  }
  state.counters["files"] = kChunks + 3;
}

// The baseline: `unzip -q` of the zip into a fresh folder, again and again; with `synced`,
// followed by a sync of the filesystem it was unpacked to.
void unzip_repeatedly(benchmark::State& state, bool synced) {
  auto& b = zipped_world();
  const fs::path out = b.folder / "unzipped";
  std::string command = "unzip -q -o '" + b.zip.string() + "' -d '" + out.string() + "'";
  if (synced) command += " && sync -f '" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.counters["files"] = kChunks + 3;
}

void BM_UnzipQuietValheimZip50kChunks(benchmark::State& state) { unzip_repeatedly(state, false); }

void BM_UnzipQuietThenSyncValheimZip50kChunks(benchmark::State& state) { unzip_repeatedly(state, true); }

BENCHMARK(BM_StageValheimZip50kChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnzipQuietValheimZip50kChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnzipQuietThenSyncValheimZip50kChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
