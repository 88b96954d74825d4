// Holding what restic read against what the look saw after a backup (`world_read_differs`),
// for a world of 100,000 files: restic's listing of the snapshot, one JSON line a name, is
// read as it comes and each name looked up among those the look recorded. restic is stood in
// for by a program that prints the listing of the real world, which every name passes, so
// that the whole of it is read; beside it the baseline of the same program's output read
// through the runner with nothing done with its lines. The world, what the look saw and the
// listing are made once, untimed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "game/host/backup/world_checks.hpp"
#include "supervisor/restic/runner.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
namespace restic = vantrel::supervisor::restic;

constexpr int kReadWorldFolders = 100;
constexpr int kReadWorldFiles = 100'000;

struct ReadWorld {
  vantrel::test::TempDir dir;
  fs::path server = dir / "server";
  reports::WorldNodes seen;
  restic::ResticConfig config;

  ReadWorld() {
    std::FILE* listing = std::fopen((dir / "listing").c_str(), "w");
    const auto list = [&](const fs::path& path, const char* type) {
      struct stat at {};
      ::lstat(path.c_str(), &at);
      std::fprintf(listing,
                   "{\"name\":\"%s\",\"type\":\"%s\",\"path\":\"/%s\",\"uid\":0,\"gid\":0,\"size\":0,\"mode\":420,"
                   "\"permissions\":\"-rw-r--r--\",\"mtime\":\"2026-12-25T23:14:52.432531954Z\",\"atime\":\"2026-12-"
                   "25T23:14:52.432531954Z\",\"ctime\":\"2026-12-25T23:14:52.440531953Z\",\"inode\":%llu,"
                   "\"message_type\":\"node\",\"struct_type\":\"node\"}\n",
                   path.filename().c_str(), type, path.lexically_relative(server).c_str(),
                   static_cast<unsigned long long>(at.st_ino));
    };
    std::fprintf(listing, "{\"id\":\"0123abcd\",\"message_type\":\"snapshot\",\"struct_type\":\"snapshot\"}\n");
    fs::create_directories(server / "world");
    list(server / "world", "dir");
    for (int folder = 0; folder < kReadWorldFolders; ++folder) {
      const fs::path region = server / "world" / fmt::format("region-{}", folder);
      fs::create_directories(region);
      list(region, "dir");
      for (int file = 0; file < kReadWorldFiles / kReadWorldFolders; ++file) {
        const fs::path name = region / fmt::format("r.{}.mca", file);
        if (std::FILE* made = std::fopen(name.c_str(), "w")) std::fclose(made);
        list(name, "file");
      }
    }
    std::fclose(listing);
    (void)reports::world_not_held(server, {}, nullptr, &seen);
    const fs::path program = dir / "restic";
    if (std::FILE* script = std::fopen(program.c_str(), "w")) {
      std::fprintf(script, "#!/bin/sh\nexec cat '%s'\n", (dir / "listing").c_str());
      std::fclose(script);
    }
    fs::permissions(program, fs::perms::owner_all);
    config.program = program.string();
    config.repository = "rest:https://127.0.0.1:1/r/";
    config.password = "pw";
  }
};

ReadWorld& read_world() {
  static ReadWorld world;
  return world;
}

void BM_WorldReadHeldAgainstTheLook100kFiles(benchmark::State& state) {
  ReadWorld& world = read_world();
  for (auto _ : state) {
    if (reports::world_read_differs(world.config, "0123abcd", world.server, world.seen)) {
      state.SkipWithError("the listing did not pass");
    }
  }
}

void BM_ResticListingReadAndDropped100kFiles(benchmark::State& state) {
  ReadWorld& world = read_world();
  for (auto _ : state) {
    auto run = restic::restic_run(world.config, {"ls"}, restic::restic_ignore_line, restic::restic_never_cancelled);
    if (!run || !run->succeeded()) state.SkipWithError("the listing could not be read");
  }
}

BENCHMARK(BM_ResticListingReadAndDropped100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldReadHeldAgainstTheLook100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
