// Backing up a 1 GiB world of incompressible region files to a restic REST server on
// loopback: the host's whole backup job (`backup_world`: repository made sure of, stale
// locks cleared, progress read and turned into events, outcome posted) beside the same
// `restic backup` command with the same flags run directly. Each run gets a new
// repository; the direct run's `restic init` is untimed. The job's peak RSS is the
// benchmark process's own (restic runs as a child in both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/host/backup/repository.hpp"
#include "game/host/backup/run.hpp"
#include "support/http_fixture.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
namespace restic = vantrel::supervisor::restic;
using vantrel::core::json::Value;

constexpr std::uint64_t kWorldBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kRegionBytes = std::uint64_t{16} << 20;
// The world, one repository, restic's cache and room to spare.
constexpr std::uint64_t kBackupBenchFreeBytes = std::uint64_t{3} << 30;

bool backup_bench_room(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return false;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize >= kBackupBenchFreeBytes;
}

// Region files of fresh random bytes: nothing for restic to compress or deduplicate.
bool write_backup_world(const fs::path& folder) {
  std::error_code made;
  fs::create_directories(folder / "world" / "region", made);
  if (made) return false;
  {
    const int fd = ::open((folder / "server.properties").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    constexpr std::string_view properties = "level-name=world\n";
    const bool written = ::write(fd, properties.data(), properties.size()) == static_cast<ssize_t>(properties.size());
    ::close(fd);
    if (!written) return false;
  }
  std::mt19937_64 random(31);
  std::vector<char> bytes(kRegionBytes);
  for (std::uint64_t region = 0; region < kWorldBytes / kRegionBytes; ++region) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    const auto file = folder / "world" / "region" / ("r." + std::to_string(region) + ".0.mca");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) return false;
  }
  return true;
}

// Everything one benchmark needs, removed with it whatever happens.
struct BackupBenchSetup {
  vantrel::test::TempDir dir;
  std::optional<vantrel::test::RestServer> rest;
  std::optional<vantrel::test::HttpFixture> service;
  vantrel::game::host_backup::BackupSettings settings;

  // An error text, or empty when ready.
  std::string prepare() {
    if (!backup_bench_room(dir.path())) {
      return "not enough free space for a 1 GiB world and its repository (3 GiB needed in " +
             dir.path().parent_path().string() + ")";
    }
    if (!write_backup_world(dir / "server")) return "the world could not be written";
    rest.emplace();
    service.emplace();
    service->route("/api/server/s1/backup-state/",
                   [](const vantrel::test::FixtureRequest&) { return vantrel::test::FixtureReply::text(201, ""); });
    settings.config.repo = rest->repository("r1");
    settings.config.restic_password = std::string(vantrel::test::test_repository_password);
    settings.restic_path = "restic";
    settings.working_dir = (dir / "server").string();
    settings.cache_dir = (dir / "cache").string();
    return {};
  }

  // The host signed in to the service that takes the job's outcome.
  void sign_in(reports::HostReports& host_reports) const {
    std::lock_guard guard(host_reports.credentials->lock);
    host_reports.credentials->value = reports::ApiCredentials{service->url(""), "device-token", std::nullopt};
  }

  // A new cancel flag, registered as the host does for a running backup.
  static reports::CancelFlag start_backup(reports::HostReports& host_reports) {
    auto cancel = reports::new_cancel_flag();
    std::lock_guard guard(host_reports.running_backups->lock);
    host_reports.running_backups->value["s1"] = cancel;
    return cancel;
  }

  // The next run's repository and cache start empty.
  void forget_repository() {
    std::error_code ignored;
    fs::remove_all(rest->data_dir() / "r1", ignored);
    fs::remove_all(dir / "cache", ignored);
  }
};

// The flags the job gives restic for this folder (a world with no loader record).
std::vector<std::string> direct_backup_args(const std::string& folder) {
  std::vector<std::string> args{"backup", folder, "--host", "D", "--tag", "native", "--skip-if-unchanged", "--json"};
  for (const char* name : {"logs", "cache", "crash-reports", "wireproxy.conf", ".vantrel-restore.json"}) {
    args.emplace_back("--exclude");
    args.push_back((fs::path(folder) / name).string());
  }
  for (const char* pattern : {"*.vantrel-restoring", "*.vantrel-replaced"}) {
    args.emplace_back("--exclude");
    args.emplace_back(pattern);
  }
  return args;
}

double backup_bench_peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BackupWorldJob(benchmark::State& state) {
  try {
    BackupBenchSetup setup;
    if (auto problem = setup.prepare(); !problem.empty()) return state.SkipWithError(problem.c_str());
    reports::HostReports host_reports;
    setup.sign_in(host_reports);
    std::uint64_t events = 0;
    bool complete = true;
    for (auto _ : state) {
      state.PauseTiming();
      setup.forget_repository();
      auto cancel = BackupBenchSetup::start_backup(host_reports);
      state.ResumeTiming();
      bool this_complete = false;
      reports::backup_world(reports::BackupJob{setup.settings, "s1", "D", cancel,
                                               [&](Value event) {
                                                 ++events;
                                                 if (event["event"] == "backup-progress" &&
                                                     event["phase"] == "complete")
                                                   this_complete = true;
                                               },
                                               host_reports, true});
      complete = complete && this_complete;
    }
    if (!complete) return state.SkipWithError("a backup did not complete");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWorldBytes));
    state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    state.counters["peak_rss_MiB"] = backup_bench_peak_rss_mib();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_ResticBackupDirect(benchmark::State& state) {
  try {
    BackupBenchSetup setup;
    if (auto problem = setup.prepare(); !problem.empty()) return state.SkipWithError(problem.c_str());
    const auto config = reports::make_restic_config(setup.settings);
    const auto args = direct_backup_args(setup.settings.working_dir);
    bool complete = true;
    for (auto _ : state) {
      state.PauseTiming();
      setup.forget_repository();
      vantrel::test::restic_init_repository(config);
      state.ResumeTiming();
      auto run = restic::restic_run(config, args, restic::restic_ignore_line, restic::restic_never_cancelled);
      complete = complete && run && run->succeeded();
    }
    if (!complete) return state.SkipWithError("a restic backup failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWorldBytes));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The job and the restic commands it runs for a new repository (`cat config`, which finds
// none, `init`, `unlock`, `backup`), run directly, taking turns in one run, each from an
// empty repository and cache ("job_vs_direct": the job's time over the direct one's).
void BM_BackupWorldJobBesideResticDirect(benchmark::State& state) {
  try {
    BackupBenchSetup setup;
    if (auto problem = setup.prepare(); !problem.empty()) return state.SkipWithError(problem.c_str());
    reports::HostReports host_reports;
    setup.sign_in(host_reports);
    const auto config = reports::make_restic_config(setup.settings);
    const auto args = direct_backup_args(setup.settings.working_dir);
    using Clock = std::chrono::steady_clock;
    double job_s = 0;
    double direct_s = 0;
    bool complete = true;
    for (auto _ : state) {
      setup.forget_repository();
      auto cancel = BackupBenchSetup::start_backup(host_reports);
      bool this_complete = false;
      const auto job_began = Clock::now();
      reports::backup_world(reports::BackupJob{setup.settings, "s1", "D", cancel,
                                               [&](Value event) {
                                                 if (event["event"] == "backup-progress" &&
                                                     event["phase"] == "complete")
                                                   this_complete = true;
                                               },
                                               host_reports, true});
      job_s += std::chrono::duration<double>(Clock::now() - job_began).count();
      complete = complete && this_complete;

      setup.forget_repository();
      const auto direct_began = Clock::now();
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"cat", "config"}, std::vector<std::string>{"init"},
            std::vector<std::string>{"unlock"}, args}) {
        auto run = restic::restic_run(config, command, restic::restic_ignore_line, restic::restic_never_cancelled);
        if (!run) complete = false;
      }
      direct_s += std::chrono::duration<double>(Clock::now() - direct_began).count();
    }
    if (!complete) return state.SkipWithError("a backup did not complete");
    state.counters["job_s"] = job_s / static_cast<double>(state.iterations());
    state.counters["direct_s"] = direct_s / static_cast<double>(state.iterations());
    state.counters["job_vs_direct"] = job_s / direct_s;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_ResticBackupDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BackupWorldJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BackupWorldJobBesideResticDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
