// Staging a 1 GiB folder pick (a 960 MiB Terraria world with a valid header and its 64 MiB
// backup) into a fresh staging folder, beside `cp -a` of the same folder on the same
// filesystem. Goal: at most 1.3 times the time of `cp -a`. And a Hytale universe of 20,000
// folders of one small file each, where staging makes, checks and takes every folder it
// writes into, beside `cp -a` of it. Staging puts the world on the disk before its record
// says it is whole, which `cp -a` does not: beside each, `cp -a` followed by a sync of the
// filesystem (`sync -f`) is the copy that is on the disk too.
//
// Then two picks side by side in seven alternating rounds, on the disk that holds the
// temporary folder and on a tmpfs (/dev/shm): 20,000 folders of one small file each, and 64
// files of 4 MiB, each round staging once and running `cp -a` followed by `sync -f` of the
// copy once, the filesystem flushed (untimed) before each. Goal: the median staging at most
// 1.1 times the median copy; the counters give both medians and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// A folder of its own below `root`, removed with what is in it at the end.
class FolderBelow {
 public:
  explicit FolderBelow(const fs::path& root) {
    std::string pattern = (root / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~FolderBelow() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  FolderBelow(const FolderBelow&) = delete;
  FolderBelow& operator=(const FolderBelow&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class RoundPick { folders20000, files64of4MiB };

// A Hytale universe: 20,000 folders of one 512-byte chunk file each, or 64 chunk files of
// 4 MiB in one folder.
void make_round_pick(const fs::path& pick, RoundPick kind) {
  fs::create_directories(pick / "worlds/default/chunks");
  vantrel::test::write_file(pick / "worlds/default/config.json", "{}");
  if (kind == RoundPick::folders20000) {
    for (int i = 0; i < kUniverseFolders; ++i) {
      const fs::path region = pick / "worlds/default/chunks" / std::to_string(i);
      fs::create_directories(region);
      vantrel::test::write_file(region / "0.region", std::string(512, 'c'));
    }
    return;
  }
  for (int i = 0; i < 64; ++i) {
    write_world_file(pick / "worlds/default/chunks" / (std::to_string(i) + ".region"), "", 4 * kMiB,
                     static_cast<std::uint64_t>(i) + 3);
  }
}

// Flushes the filesystem that holds `path`, so that a step does not pay for what the one
// before it left to write.
void flush_filesystem(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

constexpr int kRounds = 7;

// Staging beside `cp -a` + `sync -f` of the same pick, in alternating rounds, below `root`
// (none: the temporary folder).
void BM_StagingBesideCopyInRounds(benchmark::State& state, RoundPick kind, const char* root) {
  FolderBelow folder(root != nullptr ? fs::path(root) : fs::temp_directory_path());
  if (folder.path().empty()) {
    state.SkipWithError("no folder could be made there");
    return;
  }
  const fs::path pick = folder.path() / "universe";
  const fs::path stage = folder.path() / "stage";
  const fs::path copy = folder.path() / "copy";
  make_round_pick(pick, kind);
  vantrel::core::descriptor::GameDescriptor game;
  game.id = "hytale";
  game.name = "Hytale";
  const wi::EmitImportEvent ignore = [](const wi::ImportEvent&) {};
  const std::string command =
      "cp -a '" + pick.string() + "' '" + copy.string() + "' && sync -f '" + copy.string() + "'";
  using Clock = std::chrono::steady_clock;
  std::vector<double> staged_ms;
  std::vector<double> copied_ms;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      fs::remove_all(stage);
      fs::remove_all(copy);
      flush_filesystem(folder.path());
      const auto staging = Clock::now();
      auto result = vantrel::supervisor::world_import::stage_world(game, pick.string(), stage, {}, ignore);
      staged_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - staging).count());
      if (!std::holds_alternative<wi::StagePlan>(result)) state.SkipWithError("the world was not staged");
      fs::remove_all(stage);
      flush_filesystem(folder.path());
      const auto copying = Clock::now();
      if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
      copied_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - copying).count());
    }
  }
  fs::remove_all(copy);
  const double staged = median_of(staged_ms);
  const double copied = median_of(copied_ms);
  state.counters["stage_ms"] = staged;
  state.counters["cp_sync_ms"] = copied;
  state.counters["ratio"] = copied > 0 ? staged / copied : 0;
}

BENCHMARK_CAPTURE(BM_StagingBesideCopyInRounds, folders20000_disk, RoundPick::folders20000, nullptr)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StagingBesideCopyInRounds, files64of4MiB_disk, RoundPick::files64of4MiB, nullptr)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StagingBesideCopyInRounds, folders20000_tmpfs, RoundPick::folders20000, "/dev/shm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StagingBesideCopyInRounds, files64of4MiB_tmpfs, RoundPick::files64of4MiB, "/dev/shm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(BM_StageFolderPick1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveFolder1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveThenSyncFolder1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StageUniverseOf20000Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveUniverseOf20000Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpArchiveThenSyncUniverseOf20000Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
