// Reading a modpack's index through the program itself, `vantrel-game modpack-requires`, on a
// pack whose modrinth.index.json inflates to 768 MiB from an archive of a few MB: once with
// the entry declaring its size and once understating it, so that only the bytes inflated can
// stop it. Beside them, the same command on a normal index of 200 files. Goal: each hostile
// pack refused in under 1 s with the whole program's peak resident memory at most 64 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kInflatedIndexBytes = 768 * kMiB;
constexpr std::string_view kIndexName = "modrinth.index.json";

struct IndexPacks {
  vantrel::test::TempDir cache;  // the packs lie in the modpack cache, as local packs must
  fs::path normal = cache / "normal.mrpack";
  fs::path declared = cache / "declared.mrpack";
  fs::path understated = cache / "understated.mrpack";

  IndexPacks() {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) {
      files.push_back({{"path", fmt::format("mods/mod-{}.jar", i)},
                       {"hashes", {{"sha1", std::string(40, 'a')}, {"sha512", std::string(128, 'b')}}},
                       {"downloads", {fmt::format("https://cdn.modrinth.com/data/P{}/versions/V{}/mod.jar", i, i)}},
                       {"fileSize", 1024}});
    }
    const std::string index = vantrel::test::modpack_index("1.20.1", "fabric-loader", "0.15.11", files).dump();
    vantrel::test::write_zip(normal, std::vector{vantrel::test::ZipEntry::file(std::string(kIndexName), index)});

    // The same requirements, then white space up to 768 MiB: JSON that would read.
    const std::string head = R"({"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.11"})";
    const vantrel::test::GeneratedEntry huge{
        std::string(kIndexName), kInflatedIndexBytes, [&head](std::uint64_t offset, std::span<char> out) {
          for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint64_t at = offset + i;
            out[i] = at < head.size() ? head[at] : at + 1 == kInflatedIndexBytes ? '}' : ' ';
          }
        }};
    vantrel::test::write_generated_zip(declared, std::span(&huge, 1));
    vantrel::test::write_file(understated,
                              vantrel::test::with_declared_size(vantrel::test::read_file(declared), kIndexName,
                                                                static_cast<std::uint32_t>(index.size())));
  }
};

IndexPacks& index_packs() {
  static IndexPacks packs;
  return packs;
}

struct ProgramUse {
  double seconds = 0;
  double peak_rss_mib = 0;
  int status = -1;
};

// Runs `vantrel-game modpack-requires` on the pack, its output dropped, and waits for it.
ProgramUse run_modpack_requires(const fs::path& pack, const fs::path& cache) {
  const std::string program = VANTREL_GAME_EXE;
  std::vector<std::string> words{program, "modpack-requires", pack.string(), cache.string()};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramUse use;
  if (spawned != 0) return use;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return use;
  use.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  use.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  use.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return use;
}

void BM_ModpackRequires(benchmark::State& state, fs::path IndexPacks::*pack, bool refused) {
  IndexPacks& packs = index_packs();
  double peak = 0;
  for (auto _ : state) {
    const ProgramUse use = run_modpack_requires(packs.*pack, packs.cache.path());
    if (use.status < 0 || (use.status == 0) == refused) {
      state.SkipWithError(fmt::format("modpack-requires ended with status {}", use.status).c_str());
      return;
    }
    state.SetIterationTime(use.seconds);
    peak = std::max(peak, use.peak_rss_mib);
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["pack_KiB"] = static_cast<double>(fs::file_size(packs.*pack)) / 1024.0;
}

BENCHMARK_CAPTURE(BM_ModpackRequires, normal_index_200_files, &IndexPacks::normal, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ModpackRequires, index_768MiB_declared, &IndexPacks::declared, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ModpackRequires, index_768MiB_understated, &IndexPacks::understated, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
