// The host's backup job (`backup_world`, the give-up limit as it ships) over a link to a
// restic REST server on loopback that carries 500 kB/s and falls to 1 kB/s, below the rate a
// backup needs, a minute into restic's upload of a 60 MB world: direct, behind `socat` (an
// intermediary whose socket buffers take restic's bytes), and behind an absorbing proxy (one
// that acknowledges at once what it has not passed on). The goal: each is given up within
// the limit and its window (`unreached_give_up_bound`) plus what was unconfirmed at the fall
// could need at 10 kB/s ("bound_s", from the fall; "unconfirmed_bytes": what restic had had
// acknowledged and the server had not received), and the three within 1.5 times each other
// ("after_fall_s": from the fall to the job's end, which also holds restic's end and its
// `unlock`; "named_after_fall_s": the give-up time the job named last). The label is the
// sentence the person is shown.
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backup_job_bench.hpp"
#include "game/host/reports/report_timing.hpp"
#include "supervisor/restic/connection_traffic.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "support/socat_relay.hpp"
#include "support/tcp_link.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
namespace restic = vantrel::supervisor::restic;
using FallClock = std::chrono::steady_clock;

constexpr std::uint64_t kFallWorldBytes = 60'000'000;
constexpr std::uint64_t kFastRate = 500'000;
constexpr std::uint64_t kSlowRate = 1'000;
constexpr auto kFallsAfter = std::chrono::seconds(60);

void write_fall_world(const fs::path& folder) {
  fs::create_directories(folder / "world" / "region");
  vantrel::test::write_file(folder / "server.properties", "level-name=world\n");
  vantrel::test::write_file(folder / "world" / "level.dat", "level");
  std::mt19937_64 random(kFallWorldBytes);
  std::string bytes(kFallWorldBytes, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  vantrel::test::write_file(folder / "world" / "region" / "r.0.0.mca", bytes);
}

// What a process's TCP connections have had acknowledged, all together.
std::uint64_t acked_by(pid_t pid) {
  const auto inodes = restic::process_socket_inodes(pid);
  if (!inodes) return 0;
  const auto counts = restic::tcp_connection_counts(*inodes);
  if (!counts) return 0;
  std::uint64_t acked = 0;
  for (const auto& count : *counts) acked += count.bytes_acked;
  return acked;
}

// Argument: the path: direct (0), socat (1), an absorbing proxy (2).
void BM_BackupWorldJobWhoseLinkFallsBelowTheRateAfterAFastPhase(benchmark::State& state) {
  try {
    vantrel::bench::BackupJobBench setup(write_fall_world);
    const auto path = state.range(0);
    // restic as the job runs it, telling the pid of its backup.
    const fs::path pids = setup.dir / "pids";
    vantrel::test::write_executable(
        setup.dir / "restic-telling",
        fmt::format("#!/bin/sh\necho \"$1 $$\" >> '{}'\nexec restic \"$@\"\n", pids.string()));
    double after_fall = 0;
    std::optional<double> named_after_fall;
    std::uint64_t unconfirmed = 0;
    bool complete = false;
    for (auto _ : state) {
      state.PauseTiming();
      vantrel::test::TcpLink link(setup.rest.port(), {.upload_rate = kFastRate, .absorb_upload = path == 2});
      std::optional<vantrel::test::SocatRelay> socat;
      if (path == 1) socat.emplace(link.port());
      auto settings = setup.next_repository(link);
      if (socat) settings.config.repo = socat->repository("r" + std::to_string(setup.repositories));
      settings.restic_path = (setup.dir / "restic-telling").string();
      std::error_code ignored;
      fs::remove(pids, ignored);
      state.ResumeTiming();
      std::atomic<bool> over{false};
      std::optional<FallClock::time_point> fell_at;
      std::optional<FallClock::time_point> named;
      std::thread fall([&] {
        std::optional<FallClock::time_point> backup_began;
        pid_t backup = 0;
        while (!over) {
          if (!backup_began && fs::exists(pids)) {
            const std::string text = vantrel::test::read_file(pids);
            if (const auto at = text.find("backup "); at != std::string::npos) {
              backup = std::stoi(text.substr(at + 7));
              backup_began = FallClock::now();
            }
          }
          if (backup_began && !fell_at && FallClock::now() - *backup_began >= kFallsAfter) {
            const std::uint64_t acked = acked_by(backup);
            link.set_upload_rate(kSlowRate);
            fell_at = FallClock::now();
            unconfirmed = acked > link.uploaded() ? acked - link.uploaded() : 0;
          }
          if (fell_at) {
            named = reports::repository_give_up(setup.host_reports, reports::RepositoryWork::backup, "s1")
                        .value_or(named.value_or(FallClock::time_point{}));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      complete = setup.run_job(settings);
      const auto ended_at = FallClock::now();
      over = true;
      fall.join();
      if (!fell_at) throw std::runtime_error("the link never fell: the backup ended first");
      after_fall = std::chrono::duration<double>(ended_at - *fell_at).count();
      if (named && *named != FallClock::time_point{}) {
        named_after_fall = std::chrono::duration<double>(*named - *fell_at).count();
      }
    }
    const auto limit = reports::repository_retry_limit();
    const double bound = std::chrono::duration<double>(restic::unreached_give_up_bound(limit)).count() +
                         static_cast<double>(unconfirmed) / static_cast<double>(restic::useful_bytes_per_second);
    state.counters["after_fall_s"] = after_fall;
    if (named_after_fall) state.counters["named_after_fall_s"] = *named_after_fall;
    state.counters["bound_s"] = bound;
    state.counters["unconfirmed_bytes"] = static_cast<double>(unconfirmed);
    state.counters["complete"] = complete ? 1 : 0;
    state.SetLabel(complete ? std::string("complete") : setup.failure);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_BackupWorldJobWhoseLinkFallsBelowTheRateAfterAFastPhase)
    ->ArgNames({"path"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
