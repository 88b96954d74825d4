// Backing up a 5 MB world of incompressible region files to a restic REST server on loopback
// behind a proxy that takes everything restic sends at once and passes it on at 1 or 5 kB/s
// (a proxy or a tunnel near the computer, which acknowledges bytes it has not delivered),
// with the host's give-up limit as it ships (two minutes):
// - the host's whole backup job (`backup_world`): how long it took to end, and the sentence
//   the person was shown (the label); the goal is an end within the time the job names
//   (what the proxy took could have passed at 10 kB/s, then the limit; the bound
//   "limit_plus_30_s" counts only the limit), with the sentence that the storage is too
//   slow;
// - beside it, the baseline: the same job over a link of the same rate that takes restic's
//   bytes only as it passes them on, which the job has always been able to tell apart;
// - a real host asked to shut down while such a backup runs: the time it named ("named_s"),
//   and how long it took to exit ("exit_s"); the goal is an exit within the time named.
// Each run gets a new repository, made directly on the server and untimed.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include "backup_job_bench.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/reports/timing.hpp"
#include "support/child_lines.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/restic_fixture.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = vantrel::game::host_reports;
using vantrel::core::json::Value;
using ProxyBenchClock = std::chrono::steady_clock;

constexpr std::uint64_t kProxyWorldBytes = 5'000'000;
// restic's upload is under way once the proxy holds far more than its requests before took.
constexpr std::uint64_t kProxyUploadTaken = 200'000;
constexpr auto kProxyBenchPatience = std::chrono::minutes(20);

void write_proxy_world(const fs::path& folder) {
  fs::create_directories(folder / "world" / "region");
  vantrel::test::write_file(folder / "server.properties", "level-name=world\n");
  vantrel::test::write_file(folder / "world" / "level.dat", "level");
  std::mt19937_64 random(53);
  std::string bytes(kProxyWorldBytes, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  vantrel::test::write_file(folder / "world" / "region" / "r.0.0.mca", bytes);
}

using ProxyBenchSetup = vantrel::bench::BackupJobBench;

// One backup an iteration, each to a new repository behind a new proxy (or link) of the
// rate the benchmark's argument gives.
void time_backups_behind(benchmark::State& state, bool absorbs) {
  try {
    ProxyBenchSetup setup(write_proxy_world);
    bool failed = true;
    double seconds = 0;
    for (auto _ : state) {
      state.PauseTiming();
      vantrel::test::TcpLink proxy(
          setup.rest.port(), {.upload_rate = static_cast<std::uint64_t>(state.range(0)), .absorb_upload = absorbs});
      const auto made = setup.next_repository(proxy);
      state.ResumeTiming();
      const auto began = ProxyBenchClock::now();
      failed = !setup.run_job(made) && failed;
      seconds += std::chrono::duration<double>(ProxyBenchClock::now() - began).count();
    }
    state.counters["failed"] = failed ? 1 : 0;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    state.counters["limit_plus_30_s"] =
        std::chrono::duration<double>(reports::repository_retry_limit() + std::chrono::seconds(30)).count();
    state.SetLabel(setup.failure);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_BackupWorldJobBehindAProxyThatTakesEverythingAtOnce(benchmark::State& state) {
  time_backups_behind(state, true);
}

void BM_BackupWorldJobOverALinkOfTheSameRate(benchmark::State& state) { time_backups_behind(state, false); }

// A real host with the limit as it ships, backing the world up on request behind the
// proxy, asked to shut down once restic's upload is under way.
void BM_HostShutdownDuringABackupBehindAProxyThatTakesEverythingAtOnce(benchmark::State& state) {
  try {
    ProxyBenchSetup setup(write_proxy_world);
    setup.service.route("/api/server/s1/state/", [](const vantrel::test::FixtureRequest&) {
      return vantrel::test::FixtureReply::text(200, "");
    });
    double named_s = 0;
    double exit_s = 0;
    bool kept = true;
    for (auto _ : state) {
      state.PauseTiming();
      vantrel::test::TcpLink proxy(setup.rest.port(),
                                   {.upload_rate = static_cast<std::uint64_t>(state.range(0)), .absorb_upload = true});
      const std::string repository = setup.next_repository(proxy).config.repo;
      auto host = vantrel::test::HostProcess::start(setup.dir / ("h" + std::to_string(setup.repositories)));
      if (!host.wait_listening()) throw std::runtime_error("the host did not listen");
      auto client =
          vantrel::test::HostClient::connect(setup.dir / ("h" + std::to_string(setup.repositories)) / "host.sock");
      if (!client) throw std::runtime_error("the host could not be reached");
      client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
      if (!client->event_of("ready")) throw std::runtime_error("the host did not answer hello");
      client->send(Value{{"cmd", "credentials"},
                         {"apiUrl", setup.service.url("")},
                         {"deviceToken", "device-token"},
                         {"deviceId", "D"}});
      client->send(Value{
          {"cmd", "backup-now"},
          {"serverId", "s1"},
          {"reqId", "b"},
          {"workingDir", (setup.dir / "server").string()},
          {"backup",
           Value{{"config", Value{{"repo", repository}, {"restic_password", vantrel::test::test_repository_password}}},
                 {"resticPath", "restic"},
                 {"cacheDir", (setup.dir / "cache").string()}}}});
      if (!vantrel::test::eventually([&] { return proxy.taken() >= kProxyUploadTaken; }, kProxyBenchPatience)) {
        throw std::runtime_error("restic's upload never began");
      }
      state.ResumeTiming();
      const auto asked_at = ProxyBenchClock::now();
      client->send(R"({"cmd":"shutdown"})");
      std::optional<std::chrono::seconds> named;
      const std::regex bounded(R"(The host stops once this backup has ended, in (\d+) s at most)");
      while (!named) {
        auto event = client->next_event(std::chrono::duration_cast<std::chrono::milliseconds>(kProxyBenchPatience));
        if (!event) throw std::runtime_error("the host never said how long it would wait");
        std::smatch within;
        const std::string line = event->value("line", "");
        if (event->value("event", "") == "server-log" && std::regex_search(line, within, bounded)) {
          named = std::chrono::seconds(std::stoi(within[1]));
        }
      }
      if (!host.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kProxyBenchPatience))) {
        throw std::runtime_error("the host did not exit");
      }
      const auto exited = ProxyBenchClock::now() - asked_at;
      named_s += static_cast<double>(named->count());
      exit_s += std::chrono::duration<double>(exited).count();
      kept = kept && exited <= *named;
    }
    state.counters["named_s"] = named_s / static_cast<double>(state.iterations());
    state.counters["exit_s"] = exit_s / static_cast<double>(state.iterations());
    state.counters["kept"] = kept ? 1 : 0;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_BackupWorldJobOverALinkOfTheSameRate)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_BackupWorldJobBehindAProxyThatTakesEverythingAtOnce)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_HostShutdownDuringABackupBehindAProxyThatTakesEverythingAtOnce)
    ->Arg(1'000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
