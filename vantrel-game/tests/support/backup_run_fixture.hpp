// What the tests of the backup job share: a server folder of a game that holds a world, and
// a fixture that runs the job against a local stand-in for the product's web service and
// collects its events as clients would get them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/reporting/redact.hpp"
#include "game/host/backup/repository.hpp"
#include "game/host/backup/requests.hpp"
#include "game/host/backup/restore_world.hpp"
#include "game/host/backup/run.hpp"
#include "game/host/reports/timing.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"
#include "support/raw_tcp_fixture.hpp"
#include "support/rest_relay.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_report_timing.hpp"
#include "support/stderr_capture.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/unstamped_lines.hpp"

namespace vantrel::game::host_reports::backup_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

inline bool backup_holds_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A Fabric server folder with its level world, what the game and loader bring back, and
// what the host itself keeps there.
inline void backup_put_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

inline void make_fabric_folder(const fs::path& folder) {
  backup_put_file(folder / "server.properties", "level-name=world\n");
  backup_put_file(folder / ".vantrel-loader.json", R"({"loader":"fabric"})");
  backup_put_file(folder / "world" / "level.dat", std::string(4096, 'w'));
  backup_put_file(folder / "world_nether" / "DIM-1" / "r.0.0.mca", std::string(2048, 'n'));
  for (const char* name : {"logs/latest.log", "cache/x", "libraries/l.jar", "versions/v.jar", "server.jar",
                           "fabric-server-launch.jar", ".fabric/remapped", "wireproxy.conf", ".vantrel-restore.json",
                           "world.vantrel-replaced/level.dat", ".vantrel-modpack-staging/mods/a.jar"}) {
    backup_put_file(folder / name, "x");
  }
}

// What a backup of the folder brings back: all of it but the files the host keeps there
// for itself.
inline std::map<std::string, std::string> backup_restorable_tree(const fs::path& folder) {
  auto tree = test::tree_snapshot(folder);
  for (const char* own : {".vantrel-server.lock", ".vantrel-restore.json"}) tree.erase(own);
  return tree;
}

// A server folder with a world, files beside it, and a link inside the world that a
// backup keeps as a link.
inline void make_world_folder(const fs::path& folder) {
  backup_put_file(folder / "server.properties", "level-name=world\n");
  backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
  backup_put_file(folder / "world" / "region" / "r.0.0.mca", std::string(5000, 'r'));
  backup_put_file(folder / "world_nether" / "DIM-1" / "r.0.0.mca", "nether");
  backup_put_file(folder / "ops.json", "[]");
  fs::create_symlink("level.dat", folder / "world" / "level.link");
}

class BackupWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    service.route("/api/server/s1/backup-state/", [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
    {
      std::lock_guard guard(reports.credentials->lock);
      reports.credentials->value = ApiCredentials{service.url(""), "device-token", std::nullopt};
    }
    {
      std::lock_guard guard(reports.device_id->lock);
      reports.device_id->value = "D";
    }
  }

  host_backup::BackupSettings settings(const test::RestServer& server, std::string repository) {
    host_backup::BackupSettings made;
    made.config.repo = std::move(repository);
    made.config.restic_password = std::string(test::test_repository_password);
    made.restic_path = "restic";
    made.working_dir = (dir / "server").string();
    made.cache_dir = (dir / "cache").string();
    (void)server;
    return made;
  }

  // Runs the job on this thread like the host would start it: a backup asked for now
  // (which took the service's lease) unless `manual` is false.
  std::vector<std::string> run(host_backup::BackupSettings made, CancelFlag cancel = new_cancel_flag(),
                               bool manual = true) {
    auto lines = test::unstamped_lines(
        test::capture_stderr([&] { backup_world(job(std::move(made), std::move(cancel), manual)); }));
    EXPECT_FALSE(report_state_has_jobs(reports));
    return lines;
  }

  // The job of a backup of `made` as the host starts it, its cancel flag registered: a
  // backup asked for now (which took the service's lease) unless `manual` is false. Its
  // events are recorded, each after `on_event` (when set) has seen it.
  BackupJob job(host_backup::BackupSettings made, CancelFlag cancel, bool manual,
                std::function<void(const Value&)> on_event = {}) {
    {
      std::lock_guard guard(reports.running_backups->lock);
      reports.running_backups->value["s1"] = cancel;
    }
    return BackupJob{std::move(made),
                     "s1",
                     "D",
                     std::move(cancel),
                     [this, on_event = std::move(on_event)](Value event) {
                       if (on_event) on_event(event);
                       std::lock_guard guard(lock);
                       events.push_back(std::move(event));
                     },
                     reports,
                     manual};
  }

  // Rolls the folder of `made` back to `snapshot` as a restore request would, on this
  // thread; gives the messages of its error events (none when it went through).
  std::vector<std::string> restore(host_backup::BackupSettings made, const std::string& snapshot) {
    std::mutex restore_lock;  // guards the two below
    std::vector<std::string> errors;
    bool went_on = false;
    const auto on_event = [&](const Value& event) {
      std::lock_guard guard(restore_lock);
      if (event["event"] == "error") errors.push_back(event["message"]);
    };
    RestoreSender sender{
        on_event,
        [&](std::uint64_t, const Value& event) { on_event(event); },
        [&](const RestoreContinuation&) {
          std::lock_guard guard(restore_lock);
          went_on = true;
        },
        [](const std::string&) {},
    };
    restore_world(RestoreJob{std::move(made), std::move(sender), "s1", "D", "restore", snapshot,
                             Value{{"cmd", "restore"}}, std::nullopt, reports, 1});
    // The restore's report to the service runs on a thread of its own.
    EXPECT_TRUE(test::eventually([&] { return reports.jobs_in_flight->load() == 0; }));
    std::lock_guard guard(restore_lock);
    if (!went_on && errors.empty()) errors.emplace_back("the restore ended without going on");
    return errors;
  }

  std::vector<Value> progress(std::string_view phase) {
    std::lock_guard guard(lock);
    std::vector<Value> found;
    for (const auto& event : events) {
      if (event["event"] == "backup-progress" && event["phase"] == phase) found.push_back(event);
    }
    return found;
  }

  std::vector<std::string> console() {
    std::lock_guard guard(lock);
    std::vector<std::string> lines;
    for (const auto& event : events) {
      if (event["event"] == "server-log") lines.push_back(event["line"]);
    }
    return lines;
  }

  std::vector<std::string> posted() {
    std::vector<std::string> bodies;
    for (const auto& request : service.requests_to("/api/server/s1/backup-state/")) bodies.push_back(request.body);
    return bodies;
  }

  // The run that just ended was refused for a full storage: blocked, failed for that
  // reason, and said so on the console.
  void expect_storage_full_failure() {
    {
      std::lock_guard guard(lock);
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2].dump(),
                R"({"event":"backup-blocked","reason":"storage_full","serverId":"s1"})");
    }
    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], "storage_full");
    EXPECT_EQ(failed[0]["error"], "This server's backup storage is full. Delete older backups to make room.");
    EXPECT_EQ(console().back(),
              "[Backup] Backup failed: this server's backup storage is full. Delete older backups to make room.");
  }

  // Put back last, once every member below is gone.
  test::ScopedReportTiming timing{test::quick_report_timing()};
  test::TempDir dir;
  test::HttpFixture service;
  HostReports reports;
  std::mutex lock;  // guards `events`
  std::vector<Value> events;
};

// A stand-in restic for the outcomes a real repository cannot be made to give on cue:
// "mode" chooses what `backup` does (and, "unlisted", that `ls` fails); `forget` always fails.
inline constexpr std::string_view kScriptedRestic = R"sh(#!/bin/sh
d="$(dirname "$0")"
echo "$1" >> "$d/calls"
summary='{"message_type":"summary","snapshot_id":"s9","data_added":0,"total_bytes_processed":9,"total_duration":2}'
case "$1" in
  backup)
    mode="$(cat "$d/mode")"
    # The traps are in place before the test learns that the backup runs.
    [ "$mode" = late ] && trap 'echo "$summary"; exit 0' TERM
    [ "$mode" = stuck ] && trap '' TERM
    touch "$d/backup-started"
    case "$mode" in
      late) while :; do sleep 0.05; done;;
      stuck) while [ ! -e "$d/release" ]; do sleep 0.05; done; echo "$summary"; exit 0;;
      full) echo 'Fatal: unable to save snapshot: unexpected HTTP response (403): 403 Forbidden' >&2; exit 1;;
      nosource) echo 'Fatal: all source directories/files do not exist' >&2; exit 1;;
      verbose) yes 'error: lstat /srv/w/world/region/r.0.0.mca: permission denied' | head -n 6000 >&2
        echo 'Fatal: unable to save snapshot: disk full' >&2; exit 1;;
      killed) echo '{"message_type":"status","percent_done":0.1}'; echo '{"message_type":"status","percent_done":0.2}'
        kill -KILL $$;;
      *) echo "$summary"; exit 0;;
    esac;;
  forget) echo 'boom' >&2; exit 1;;
  cat) [ "$(cat "$d/mode")" = fresh ] && exit 1; exit 0;;
  ls) [ "$(cat "$d/mode")" = unlisted ] && { echo 'Fatal: unable to load snapshot s9' >&2; exit 1; }; exit 0;;
  *) exit 0;;
esac
)sh";

}  // namespace vantrel::game::host_reports::backup_run
