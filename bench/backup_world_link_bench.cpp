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
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game/host/backup/backup_world.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
namespace restic = vantrel::supervisor::restic;
using vantrel::core::json::Value;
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

struct LinkBenchSetup {
  vantrel::test::TempDir dir;
  vantrel::test::RestServer rest;
  vantrel::test::HttpFixture service;
  reports::HostReports host_reports;
  int repositories = 0;

  LinkBenchSetup() {
    write_link_world(dir / "server");
    service.route("/api/server/s1/backup-state/",
                  [](const vantrel::test::FixtureRequest&) { return vantrel::test::FixtureReply::text(201, ""); });
    std::lock_guard guard(host_reports.credentials->lock);
    host_reports.credentials->value = reports::ApiCredentials{service.url(""), "device-token", std::nullopt};
  }

  // The settings of a new repository, made on the server directly, reached through `link`.
  vantrel::game::host_backup::BackupSettings next_repository(const vantrel::test::TcpLink& link) {
    const std::string name = "r" + std::to_string(++repositories);
    std::error_code ignored;
    fs::remove_all(dir / "cache", ignored);
    vantrel::test::restic_init_repository(vantrel::test::rest_restic_config(rest, name, dir / "cache"));
    vantrel::game::host_backup::BackupSettings settings;
    settings.config.repo = link.repository(name);
    settings.config.restic_password = std::string(vantrel::test::test_repository_password);
    settings.restic_path = "restic";
    settings.working_dir = (dir / "server").string();
    settings.cache_dir = (dir / "cache").string();
    return settings;
  }

  // The sentence of the last job that failed.
  std::string failure;

  // Runs the job as the host would, after a backup-now: true when it completed.
  bool run_job(const vantrel::game::host_backup::BackupSettings& settings) {
    auto cancel = reports::new_cancel_flag();
    {
      std::lock_guard guard(host_reports.running_backups->lock);
      host_reports.running_backups->value["s1"] = cancel;
    }
    bool complete = false;
    reports::backup_world(reports::BackupJob{settings, "s1", "D", cancel,
                                             [&](Value event) {
                                               if (event["event"] != "backup-progress") return;
                                               if (event["phase"] == "complete") complete = true;
                                               if (event["phase"] == "failed") failure = event["error"];
                                             },
                                             host_reports, true});
    return complete;
  }
};

// One backup an iteration, each to a new repository over a new link that resets once:
// `prepare` makes the run, untimed, and the run says whether the backup completed.
template <class Prepare>
void time_backups_over_a_link_that_resets_once(benchmark::State& state, const Prepare& prepare) {
  try {
    LinkBenchSetup setup;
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
    LinkBenchSetup setup;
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
    LinkBenchSetup setup;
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
