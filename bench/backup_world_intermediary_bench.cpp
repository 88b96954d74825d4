// The host's backup job (`backup_world`, the give-up limit as it ships) over honest links
// behind an intermediary that takes restic's bytes at once, beside restic alone over the
// same path, on a restic REST server on loopback:
// - an absorbing proxy (a proxy or tunnel that acknowledges what it has not passed on)
//   forwarding at 50, 200 and 300 kB/s, and `socat` in front of a link of 20 kB/s: the goal
//   is that the job completes, in at most 1.1 times what restic alone takes ("ratio");
// - an absorbing proxy forwarding at 1 kB/s: the goal is that the job gives up, with a true
//   sentence (the label), within the time it named last ("named_s", from the job's start;
//   "seconds" is when it ended, which also holds restic's end and `unlock`);
// - a real host backing up with a stand-in restic that prints four hours of status lines
//   (about 56 a second, as restic under --json does), or lines of a megabyte or a quarter of
//   one, as fast as it can: the host's peak resident memory over its resident memory before
//   the backup ("peak_over_idle_mib"); the goal is 32 MiB at most.
// Each run gets a new repository, made directly on the server and untimed.
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backup_job_bench.hpp"
#include "game/host/backup/backup_world.hpp"
#include "game/host/reports/report_timing.hpp"
#include "real_host.hpp"
#include "supervisor/process/child_command.hpp"
#include "supervisor/restic/runner.hpp"
#include "support/host_client.hpp"
#include "support/restic_fixture.hpp"
#include "support/socat_relay.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
using vantrel::core::json::Value;
using IntermediaryClock = std::chrono::steady_clock;

// The world of each run: incompressible, so that all of it goes over the link.
std::uint64_t world_bytes = 0;

void write_intermediary_world(const fs::path& folder) {
  fs::create_directories(folder / "world" / "region");
  vantrel::test::write_file(folder / "server.properties", "level-name=world\n");
  vantrel::test::write_file(folder / "world" / "level.dat", "level");
  std::mt19937_64 random(world_bytes);
  std::string bytes(world_bytes, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  vantrel::test::write_file(folder / "world" / "region" / "r.0.0.mca", bytes);
}

// The path restic takes to the repository: an absorbing proxy of the rate, or socat in front
// of a link of the rate; made anew for each run.
struct IntermediaryPath {
  IntermediaryPath(std::uint16_t server, bool socat, std::uint64_t rate)
      : link(server, {.upload_rate = rate, .absorb_upload = !socat}) {
    if (socat) relay.emplace(link.port());
  }
  [[nodiscard]] std::string repository(std::string_view name) const {
    return relay ? relay->repository(name) : link.repository(name);
  }

  vantrel::test::TcpLink link;
  std::optional<vantrel::test::SocatRelay> relay;
};

// restic by itself, to its end: how long it took, and whether it completed.
std::pair<double, bool> restic_alone(vantrel::bench::BackupJobBench& setup, const IntermediaryPath& path) {
  const std::string name = "alone" + std::to_string(++setup.repositories);
  auto config = vantrel::test::rest_restic_config(setup.rest, name, setup.dir / ("cache-" + name));
  vantrel::test::restic_init_repository(config);
  config.repository = path.repository(name);
  const auto began = IntermediaryClock::now();
  auto ran = vantrel::supervisor::capture_output(vantrel::supervisor::restic::restic_command(
      config, {"backup", (setup.dir / "server").string(), "--host", "D", "--json"}));
  const double seconds = std::chrono::duration<double>(IntermediaryClock::now() - began).count();
  return {seconds, ran && WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0};
}

// The job behind the path, as `BackupJobBench::run_job` runs it, and the time it last named
// for its give-up (from its start), read as the host reads it.
struct JobRun {
  double seconds = 0;
  bool complete = false;
  std::optional<double> named_s;
};

JobRun run_job_behind(vantrel::bench::BackupJobBench& setup, const IntermediaryPath& path) {
  const std::string name = "r" + std::to_string(++setup.repositories);
  std::error_code ignored;
  fs::remove_all(setup.dir / "cache", ignored);
  vantrel::test::restic_init_repository(vantrel::test::rest_restic_config(setup.rest, name, setup.dir / "cache"));
  vantrel::game::host_backup::BackupSettings settings;
  settings.config.repo = path.repository(name);
  settings.config.restic_password = std::string(vantrel::test::test_repository_password);
  settings.restic_path = "restic";
  settings.working_dir = (setup.dir / "server").string();
  settings.cache_dir = (setup.dir / "cache").string();
  JobRun run;
  const auto began = IntermediaryClock::now();
  std::atomic<bool> over{false};
  std::thread watch([&] {
    while (!over) {
      if (const auto at = reports::repository_give_up(setup.host_reports, reports::RepositoryWork::backup, "s1")) {
        run.named_s = std::chrono::duration<double>(*at - began).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  run.complete = setup.run_job(settings);
  over = true;
  watch.join();
  run.seconds = std::chrono::duration<double>(IntermediaryClock::now() - began).count();
  return run;
}

// Arguments: rate in bytes a second, socat (1) or an absorbing proxy (0), world in MB.
void BM_BackupWorldJobBehindAnIntermediary(benchmark::State& state) {
  try {
    world_bytes = static_cast<std::uint64_t>(state.range(2)) * 1'000'000;
    vantrel::bench::BackupJobBench setup(write_intermediary_world);
    const bool socat = state.range(1) != 0;
    const auto rate = static_cast<std::uint64_t>(state.range(0));
    JobRun job;
    for (auto _ : state) {
      state.PauseTiming();
      IntermediaryPath path(setup.rest.port(), socat, rate);
      state.ResumeTiming();
      job = run_job_behind(setup, path);
    }
    state.counters["complete"] = job.complete ? 1 : 0;
    state.counters["seconds"] = job.seconds;
    // Below the rate a backup needs, restic alone goes on for as long as the upload takes
    // (hours): it is the give-up that is measured there.
    if (rate >= vantrel::supervisor::restic::useful_bytes_per_second) {
      IntermediaryPath alone_path(setup.rest.port(), socat, rate);
      const auto [alone_s, alone_complete] = restic_alone(setup, alone_path);
      state.counters["restic_alone_s"] = alone_s;
      state.counters["restic_alone_complete"] = alone_complete ? 1 : 0;
      state.counters["ratio"] = alone_s > 0 ? job.seconds / alone_s : 0;
    }
    if (job.named_s) state.counters["named_s"] = *job.named_s;
    state.SetLabel(job.complete ? std::string("complete") : setup.failure);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// A real host's resident memory (VmRSS, or its peak VmHWM) in KiB.
long host_memory_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// A real host's peak resident memory over its idle one while it backs up with the stand-in
// restic `script` (its backup prints, then its summary); its idle memory, and whether the
// backup completed.
struct HostMemory {
  double idle_mib = 0;
  double over_mib = 0;
  bool complete = false;
};

HostMemory host_memory_during_a_backup(std::string_view printing) {
  vantrel::test::TempDir dir;
  vantrel::test::HttpFixture service;
  service.route("/api/server/s1/backup-state/",
                [](const vantrel::test::FixtureRequest&) { return vantrel::test::FixtureReply::text(201, ""); });
  service.route("/api/server/s1/state/",
                [](const vantrel::test::FixtureRequest&) { return vantrel::test::FixtureReply::text(200, ""); });
  fs::create_directories(dir / "server" / "world");
  vantrel::test::write_file(dir / "server" / "world" / "level.dat", "level");
  vantrel::test::write_executable(
      dir / "restic",
      fmt::format("#!/bin/sh\ncase \"$1\" in\n  snapshots) echo '[]';;\n  backup) {}\n"
                  "    echo '{{\"message_type\":\"summary\",\"snapshot_id\":\"5a1b2c3d\",\"data_added\":1}}';;\n"
                  "esac\nexit 0\n",
                  printing));
  // Its standard error goes nowhere: restic's lines that are not JSON are written there, and
  // a pipe nobody reads would hold the backup up.
  vantrel::bench::RealHost host;
  if (!host.start()) throw std::runtime_error("the host did not listen");
  auto client = host.connect();
  if (!client) throw std::runtime_error("the host could not be reached");
  client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  if (!client->event_of("ready")) throw std::runtime_error("the host did not answer hello");
  client->send(
      Value{{"cmd", "credentials"}, {"apiUrl", service.url("")}, {"deviceToken", "device-token"}, {"deviceId", "D"}});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = host_memory_kib(host.pid, "VmRSS:");
  client->send(
      Value{{"cmd", "backup-now"},
            {"serverId", "s1"},
            {"reqId", "b"},
            {"workingDir", (dir / "server").string()},
            {"backup", Value{{"config", Value{{"repo", "rest:https://127.0.0.1:1/r/"}, {"restic_password", "pw"}}},
                             {"resticPath", (dir / "restic").string()},
                             {"cacheDir", (dir / "cache").string()}}}});
  std::optional<Value> end;
  while (!end) {
    auto event = client->event_of("backup-progress", std::chrono::minutes(30));
    if (!event) throw std::runtime_error("the backup did not end");
    if ((*event)["phase"] == "complete" || (*event)["phase"] == "failed") end = std::move(event);
  }
  HostMemory memory;
  memory.complete = (*end)["phase"] == "complete";
  const long peak = host_memory_kib(host.pid, "VmHWM:");
  memory.idle_mib = static_cast<double>(idle) / 1024.0;
  memory.over_mib = static_cast<double>(peak - idle) / 1024.0;
  client->send(R"({"cmd":"shutdown"})");
  (void)host.child->handle->wait();
  return memory;
}

void BM_HostMemoryDuringABackupPrintingFourHoursOfStatusLines(benchmark::State& state) {
  try {
    constexpr long kLines = 56L * 3600 * 4;
    const std::string status =
        R"({"message_type":"status","seconds_elapsed":1234,"percent_done":0.4979,"total_files":1250,)"
        R"("files_done":622,"total_bytes":5000000000,"bytes_done":2489500000,)"
        R"("current_files":["/srv/games/alpha/world/region/r.12.-3.mca"]})";
    HostMemory memory;
    for (auto _ : state) memory = host_memory_during_a_backup(fmt::format("yes '{}' | head -n {}", status, kLines));
    state.counters["idle_mib"] = memory.idle_mib;
    state.counters["peak_over_idle_mib"] = memory.over_mib;
    state.counters["status_lines"] = static_cast<double>(kLines);
    state.counters["complete"] = memory.complete ? 1 : 0;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Arguments: the bytes of each line restic prints (its line feed among them), and how many.
// The goal is 32 MiB at most over idle.
void BM_HostMemoryBesideAResticPrintingLongLines(benchmark::State& state) {
  try {
    const auto line_bytes = state.range(0);
    const auto lines = state.range(1);
    HostMemory memory;
    for (auto _ : state) {
      memory = host_memory_during_a_backup(
          fmt::format("awk 'BEGIN {{ s = \"x\"; while (length(s) < {0}) s = s s; s = substr(s, 1, {0}); "
                      "for (i = 0; i < {1}; i++) print s }}'",
                      line_bytes - 1, lines));
    }
    state.counters["idle_mib"] = memory.idle_mib;
    state.counters["peak_over_idle_mib"] = memory.over_mib;
    state.counters["complete"] = memory.complete ? 1 : 0;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_BackupWorldJobBehindAnIntermediary)
    ->ArgNames({"rate", "socat", "mb"})
    ->Args({50'000, 0, 5})
    ->Args({200'000, 0, 25})
    ->Args({300'000, 0, 60})
    ->Args({20'000, 1, 5})
    ->Args({1'000, 0, 5})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_HostMemoryDuringABackupPrintingFourHoursOfStatusLines)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_HostMemoryBesideAResticPrintingLongLines)
    ->ArgNames({"line_bytes", "lines"})
    ->Args({1 << 20, 256})
    ->Args({1 << 20, 2'000})
    ->Args({1 << 18, 4'000})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
