// What the benchmarks of the host's backup job over a slow link or behind a proxy share: a
// server folder, a restic REST server on loopback that gets a new repository for each run,
// and a stand-in of the web service that takes the job's reports.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "game/host/backup/run.hpp"
#include "support/http_fixture.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::bench {

struct BackupJobBench {
  test::TempDir dir;
  test::RestServer rest;
  test::HttpFixture service;
  game::host_reports::HostReports host_reports;
  int repositories = 0;
  std::string failure;  // the sentence of the last job that failed

  // `write_world` fills the server folder once.
  explicit BackupJobBench(void (*write_world)(const std::filesystem::path& folder)) {
    write_world(dir / "server");
    service.route("/api/server/s1/backup-state/",
                  [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
    std::lock_guard guard(host_reports.credentials->lock);
    host_reports.credentials->value = game::host_reports::ApiCredentials{service.url(""), "device-token", std::nullopt};
  }

  // The settings of a new repository, made on the server directly, reached through `link`.
  game::host_backup::BackupSettings next_repository(const test::TcpLink& link) {
    const std::string name = "r" + std::to_string(++repositories);
    std::error_code ignored;
    std::filesystem::remove_all(dir / "cache", ignored);
    test::restic_init_repository(test::rest_restic_config(rest, name, dir / "cache"));
    game::host_backup::BackupSettings settings;
    settings.config.repo = link.repository(name);
    settings.config.restic_password = std::string(test::test_repository_password);
    settings.restic_path = "restic";
    settings.working_dir = (dir / "server").string();
    settings.cache_dir = (dir / "cache").string();
    return settings;
  }

  // Runs the job as the host would, after a backup-now: true when it completed.
  bool run_job(const game::host_backup::BackupSettings& settings) {
    auto cancel = game::host_reports::new_cancel_flag();
    {
      std::lock_guard guard(host_reports.running_backups->lock);
      host_reports.running_backups->value["s1"] = cancel;
    }
    bool complete = false;
    const auto on_event = [&](core::json::Value event) {
      if (event["event"] != "backup-progress") return;
      if (event["phase"] == "complete") complete = true;
      if (event["phase"] == "failed") failure = event["error"];
    };
    game::host_reports::backup_world(
        game::host_reports::BackupJob{settings, "s1", "D", cancel, on_event, host_reports, true});
    return complete;
  }
};

}  // namespace vantrel::bench
