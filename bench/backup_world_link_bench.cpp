// Backing up a 24 MB world of incompressible region files over a slow link to a restic REST
// server on loopback, with the host's give-up limit as it ships (two minutes):
// - over 150 kB/s with one connection reset after 4 MB: the host's whole backup job
//   (`backup_world`) beside the same `restic backup` run by itself, which retries for 15
//   minutes and so is what the link allows at best ("completed", "seconds");
// - over the same link gone for good after 4 MB (connections reset, then refused): how long
//   after the link went down the job ended ("seconds_after_down": the limit, and restic's
//   grace to take its lock out, at most);
// - over the same link to a repository that answers a byte a second, from the first
//   connection or once 4 MB are up: how long after the trickle began the job ended
//   ("seconds_after_trickle": at most the limit, twice the window the useful rate is taken
//   over, and restic's grace; restic alone goes on for 15 minutes and more), and the sentence
//   the person was shown (the label).
// Each run gets a new repository, made directly on the server and untimed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup_job_bench.hpp"
#include "game/host/backup/repository.hpp"
#include "game/host/backup/run.hpp"
#include "support/child_lines.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
namespace restic = vantrel::supervisor::restic;
using LinkBenchClock = std::chrono::steady_clock;

constexpr std::uint64_t kLinkWorldBytes = 24'000'000;
constexpr std::uint64_t kLinkRegionBytes = 8'000'000;
constexpr std::uint64_t kLinkRate = 150'000;
constexpr std::uint64_t kLinkDropAfter = 4'000'000;

void write_link_world(const fs::path& folder) {
  fs::create_directories(folder / "world" / "region");
  vantrel::test::write_file(folder / "server.properties", "level-name=world\n");
  std::mt19937_64 random(47);
  std::string bytes(kLinkRegionBytes, '\0');
  for (std::uint64_t region = 0; region < kLinkWorldBytes / kLinkRegionBytes; ++region) {
    for (auto& byte : bytes) byte = static_cast<char>(random());
    vantrel::test::write_file(folder / "world" / "region" / ("r." + std::to_string(region) + ".0.mca"), bytes);
  }
}

using LinkBenchSetup = vantrel::bench::BackupJobBench;

// One backup an iteration, each to a new repository over a new link that resets once:
// `prepare` makes the run, untimed, and the run says whether the backup completed.
template <class Prepare>
void time_backups_over_a_link_that_resets_once(benchmark::State& state, const Prepare& prepare) {
  try {
    LinkBenchSetup setup(write_link_world);
    bool complete = true;
    double seconds = 0;
    for (auto _ : state) {
      state.PauseTiming();
      vantrel::test::TcpLink link(setup.rest.port(), {.upload_rate = kLinkRate, .reset_after = kLinkDropAfter});
      auto run = prepare(setup, link);
      state.ResumeTiming();
      const auto began = LinkBenchClock::now();
      complete = run() && complete;
      seconds += std::chrono::duration<double>(LinkBenchClock::now() - began).count();
    }
    state.counters["completed"] = complete ? 1 : 0;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_BackupWorldJobOverALinkThatResetsOnce(benchmark::State& state) {
  time_backups_over_a_link_that_resets_once(state, [](LinkBenchSetup& setup, const vantrel::test::TcpLink& link) {
    return [&setup, settings = setup.next_repository(link)] { return setup.run_job(settings); };
  });
}

void BM_ResticBackupOverALinkThatResetsOnce(benchmark::State& state) {
  time_backups_over_a_link_that_resets_once(state, [](LinkBenchSetup& setup, const vantrel::test::TcpLink& link) {
    auto command = restic::restic_command(
        reports::make_restic_config(setup.next_repository(link)),
        {"backup", (setup.dir / "server").string(), "--host", "D", "--json", "--skip-if-unchanged"});
    command.stdout_mode = vantrel::supervisor::Stdio::null;
    command.stderr_mode = vantrel::supervisor::Stdio::null;
    return [command = std::move(command)]() mutable {
      auto child = vantrel::supervisor::spawn_child(std::move(command));
      if (!child) throw std::runtime_error("restic could not be started");
      return restic::restic_exit_code(*child->handle) == 0;
    };
  });
}

void BM_BackupWorldJobOverALinkGoneForGood(benchmark::State& state) {
  try {
    LinkBenchSetup setup(write_link_world);
    bool failed = true;
    double after_down = 0;
    for (auto _ : state) {
      state.PauseTiming();
      vantrel::test::TcpLink link(setup.rest.port(), {.upload_rate = kLinkRate, .reset_after = std::nullopt});
      const auto settings = setup.next_repository(link);
      state.ResumeTiming();
      std::optional<LinkBenchClock::time_point> down_at;
      std::thread gone([&] {
        if (!vantrel::test::eventually([&] { return link.uploaded() >= kLinkDropAfter; }, std::chrono::minutes(5))) {
          return;
        }
        link.go_down();
        down_at = LinkBenchClock::now();
      });
      failed = !setup.run_job(settings) && failed;
      const auto ended = LinkBenchClock::now();
      gone.join();
      if (!down_at) throw std::runtime_error("the backup never sent 4 MB");
      after_down += std::chrono::duration<double>(ended - *down_at).count();
    }
    state.counters["failed"] = failed ? 1 : 0;
    state.counters["seconds_after_down"] = after_down / static_cast<double>(state.iterations());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// One backup an iteration, each to a new repository over a new link whose repository
// begins to answer a byte a second after `after` bytes are up (from the start without).
void time_backups_over_a_link_that_trickles(benchmark::State& state, std::optional<std::uint64_t> after) {
  try {
    LinkBenchSetup setup(write_link_world);
    bool failed = true;
    double after_trickle = 0;
    for (auto _ : state) {
      state.PauseTiming();
      vantrel::test::TcpLink link(setup.rest.port(), {.upload_rate = kLinkRate, .reset_after = std::nullopt});
      const auto settings = setup.next_repository(link);
      state.ResumeTiming();
      std::optional<LinkBenchClock::time_point> trickled_at;
      if (!after) {
        link.trickle(1);
        trickled_at = LinkBenchClock::now();
      }
      std::thread trickle([&] {
        if (!after) return;
        if (!vantrel::test::eventually([&] { return link.uploaded() >= *after; }, std::chrono::minutes(5))) return;
        link.trickle(1);
        trickled_at = LinkBenchClock::now();
      });
      failed = !setup.run_job(settings) && failed;
      const auto ended = LinkBenchClock::now();
      trickle.join();
      if (!trickled_at) throw std::runtime_error("the backup never sent 4 MB");
      after_trickle += std::chrono::duration<double>(ended - *trickled_at).count();
    }
    state.counters["failed"] = failed ? 1 : 0;
    state.counters["seconds_after_trickle"] = after_trickle / static_cast<double>(state.iterations());
    state.SetLabel(setup.failure);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_BackupWorldJobOverALinkThatTricklesFromTheStart(benchmark::State& state) {
  time_backups_over_a_link_that_trickles(state, std::nullopt);
}

void BM_BackupWorldJobOverALinkThatTricklesAfter4MB(benchmark::State& state) {
  time_backups_over_a_link_that_trickles(state, kLinkDropAfter);
}

BENCHMARK(BM_ResticBackupOverALinkThatResetsOnce)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BackupWorldJobOverALinkThatResetsOnce)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BackupWorldJobOverALinkGoneForGood)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BackupWorldJobOverALinkThatTricklesFromTheStart)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BackupWorldJobOverALinkThatTricklesAfter4MB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
