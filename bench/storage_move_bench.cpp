// Moving an installation of 2 GiB in 20,000 files from the test folder's file system to
// /dev/shm: `move_storage` (sizes, copy, clean-up) beside `cp -a` followed by `rm -rf` of
// the same tree. The tree is written afresh, untimed, before every iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/storage/storage_move.hpp"
#include "supervisor/children/command.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMoveFiles = 20'000;
constexpr std::uint64_t kMoveTreeBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kMoveFileBytes = kMoveTreeBytes / kMoveFiles;
constexpr std::uint64_t kMoveFilesPerFolder = 100;

// A scratch folder on /dev/shm, another file system than the test folder's.
struct ShmFolder {
  fs::path path;
  ShmFolder() {
    std::string pattern = "/dev/shm/vantrel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm failed");
    path = pattern;
  }
  ~ShmFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Most of the data in the servers' worlds, some in the runtime, in folders of 100 files.
// False when the disk refuses it; the caller's folders are removed as it unwinds.
bool write_move_tree(const fs::path& inst) {
  std::vector<char> bytes(kMoveFileBytes);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  for (std::uint64_t i = 0; i < kMoveFiles; ++i) {
    const std::uint64_t folder = i / kMoveFilesPerFolder;
    const fs::path dir = folder % 10 == 0
                             ? inst / "runtime" / std::to_string(folder)
                             : inst / "servers" / ("s" + std::to_string(folder % 7)) / "world" / std::to_string(folder);
    std::error_code made;
    if (i % kMoveFilesPerFolder == 0 && (fs::create_directories(dir, made), made)) return false;
    const fs::path file = dir / ("r." + std::to_string(i) + ".mca");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bytes[0] = static_cast<char>(i);  // no two files alike
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  return true;
}

bool run_quietly(const std::string& program, std::vector<std::string> args) {
  vantrel::supervisor::ChildCommand command;
  command.program = program;
  command.args = std::move(args);
  auto output = vantrel::supervisor::capture_output(std::move(command));
  return output && output->wait_status == 0;
}

void BM_MoveStorageAcrossFileSystems2GiB(benchmark::State& state) {
  vantrel::test::TempDir folder;
  ShmFolder shm;
  const fs::path inst = folder / "inst";
  const fs::path to = shm.path / "moved";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(to, ignored);
    fs::remove_all(inst, ignored);
    if (!write_move_tree(inst)) {
      state.SkipWithError("the test tree could not be written");
      break;
    }
    state.ResumeTiming();
    auto moved =
        vantrel::game::storage::move_storage(inst.string(), to.string(), [](std::uint32_t, std::string_view) {});
    if (!moved) state.SkipWithError(moved.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMoveFileBytes * kMoveFiles));
}

void BM_CpArchiveThenRmRf2GiB(benchmark::State& state) {
  vantrel::test::TempDir folder;
  ShmFolder shm;
  const fs::path inst = folder / "inst";
  const fs::path to = shm.path / "moved";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(to, ignored);
    fs::remove_all(inst, ignored);
    if (!write_move_tree(inst)) {
      state.SkipWithError("the test tree could not be written");
      break;
    }
    fs::create_directories(to);
    state.ResumeTiming();
    const bool copied =
        run_quietly("cp", {"-a", (inst / "runtime").string(), (inst / "servers").string(), to.string()});
    const bool removed = run_quietly("rm", {"-rf", (inst / "runtime").string(), (inst / "servers").string()});
    if (!copied || !removed) state.SkipWithError("cp -a or rm -rf failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMoveFileBytes * kMoveFiles));
}

}  // namespace

BENCHMARK(BM_MoveStorageAcrossFileSystems2GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CpArchiveThenRmRf2GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
