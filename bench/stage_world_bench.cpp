// Staging a 1 GiB folder pick (a 960 MiB Terraria world with a valid header and its 64 MiB
// backup) into a fresh staging folder, beside `cp -a` of the same folder on the same
// filesystem. Goal: at most 1.3 times the time of `cp -a`. And a Hytale universe of 20,000
// folders of one small file each, where staging makes, checks and takes every folder it
// writes into, beside `cp -a` of it. Staging puts the world on the disk before its record
// says it is whole, which `cp -a` does not: beside each, `cp -a` followed by a sync of the
// filesystem (`sync -f`) is the copy that is on the disk too.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kWorldBytes = 960 * kMiB;
constexpr std::uint64_t kBackupBytes = 64 * kMiB;

// Writes `size` bytes: `head`, then generated filler.
void write_world_file(const fs::path& path, const std::string& head, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::vector<char> chunk(4 * kMiB);
  for (std::uint64_t written = head.size(); written < size;) {
    const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - written);
    vantrel::test::fill_deflatable(seed, written, std::span<char>(chunk.data(), n));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

struct FolderPick {
  vantrel::test::TempDir folder;
  fs::path pick = folder / "Worlds";

  FolderPick() {
    fs::create_directories(pick);
    write_world_file(pick / "Castle.wld", vantrel::test::wld_file({}), kWorldBytes, 1);
    write_world_file(pick / "Castle.wld.bak", "", kBackupBytes, 2);
  }
};

FolderPick& folder_pick() {
  static FolderPick pick;
  return pick;
}

// Stages `pick` for the game `id` again and again, into a staging folder made afresh each time.
void stage_repeatedly(benchmark::State& state, const char* id, const char* name, const fs::path& pick,
                      const fs::path& stage) {
  vantrel::core::descriptor::GameDescriptor game;
  game.id = id;
  game.name = name;
  const wi::EmitImportEvent ignore = [](const wi::ImportEvent&) {};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(stage);
    state.ResumeTiming();
    auto result = vantrel::supervisor::world_import::stage_world(game, pick.string(), stage, {}, ignore);
    if (!std::holds_alternative<wi::StagePlan>(result)) state.SkipWithError("the world was not staged");
  }
}

// The baseline: `cp -a` of `pick` to `copy`, again and again; with `synced`, followed by a
// sync of the filesystem it was copied to.
void copy_archive_repeatedly(benchmark::State& state, const fs::path& pick, const fs::path& copy, bool synced = false) {
  std::string command = "cp -a '" + pick.string() + "' '" + copy.string() + "'";
  if (synced) command += " && sync -f '" + copy.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
}

void BM_StageFolderPick1GiB(benchmark::State& state) {
  auto& b = folder_pick();
  stage_repeatedly(state, "terraria", "Terraria", b.pick, b.folder / "stage");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWorldBytes + kBackupBytes));
}

void BM_CpArchiveFolder1GiB(benchmark::State& state) {
  auto& b = folder_pick();
  copy_archive_repeatedly(state, b.pick, b.folder / "copy");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWorldBytes + kBackupBytes));
}

void BM_CpArchiveThenSyncFolder1GiB(benchmark::State& state) {
  auto& b = folder_pick();
  copy_archive_repeatedly(state, b.pick, b.folder / "copy", true);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWorldBytes + kBackupBytes));
}

constexpr int kUniverseFolders = 20000;

struct UniversePick {
  vantrel::test::TempDir folder;
  fs::path pick = folder / "universe";

  UniversePick() {
    fs::create_directories(pick / "worlds/default");
    vantrel::test::write_file(pick / "worlds/default/config.json", "{}");
    for (int i = 0; i < kUniverseFolders; ++i) {
      const fs::path region = pick / "worlds/default/chunks" / std::to_string(i);
      fs::create_directories(region);
      vantrel::test::write_file(region / "0.region", std::string(512, 'c'));
    }
  }
};

UniversePick& universe_pick() {
  static UniversePick pick;
  return pick;
}

void BM_StageUniverseOf20000Folders(benchmark::State& state) {
  auto& b = universe_pick();
  stage_repeatedly(state, "hytale", "Hytale", b.pick, b.folder / "stage");
}

void BM_CpArchiveUniverseOf20000Folders(benchmark::State& state) {
  auto& b = universe_pick();
  copy_archive_repeatedly(state, b.pick, b.folder / "copy");
}

void BM_CpArchiveThenSyncUniverseOf20000Folders(benchmark::State& state) {
  auto& b = universe_pick();
  copy_archive_repeatedly(state, b.pick, b.folder / "copy", true);
}

BENCHMARK(BM_StageFolderPick1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveFolder1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveThenSyncFolder1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StageUniverseOf20000Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveUniverseOf20000Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveThenSyncUniverseOf20000Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
