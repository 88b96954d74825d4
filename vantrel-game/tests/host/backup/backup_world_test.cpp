// The backup job against a real restic REST server, the product's web service played by
// a local fixture, events collected as clients would get them.
#include "game/host/backup/backup_world.hpp"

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
#include "game/host/backup/backup_jobs.hpp"
#include "game/host/backup/backup_repository.hpp"
#include "game/host/backup/restore_world.hpp"
#include "game/host/reports/report_timing.hpp"
#include "supervisor/process/child_command.hpp"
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

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

bool backup_holds_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A Fabric server folder with its level world, what the game and loader bring back, and
// what the host itself keeps there.
void backup_put_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

void make_fabric_folder(const fs::path& folder) {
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
std::map<std::string, std::string> backup_restorable_tree(const fs::path& folder) {
  auto tree = test::tree_snapshot(folder);
  for (const char* own : {".vantrel-server.lock", ".vantrel-restore.json"}) tree.erase(own);
  return tree;
}

// A server folder with a world, files beside it, and a link inside the world that a
// backup keeps as a link.
void make_world_folder(const fs::path& folder) {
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

TEST_F(BackupWorld, AFabricFolderIsBackedUpWithoutWhatCanBeBroughtBack) {
  test::RestServer server;
  make_fabric_folder(dir / "server");
  auto made = settings(server, server.repository("r1"));
  made.config.keep.last = 3;
  const auto lines = run(made);

  EXPECT_TRUE(backup_holds_line(lines, "Backing up s1.")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(backup_holds_line(lines, "Backed up s1."));
  std::vector<std::string> phases;
  for (const auto& event : events) {
    if (event["event"] == "backup-progress") phases.push_back(event["phase"]);
    EXPECT_NE(event["event"], "backup-blocked");
  }
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases[phases.size() - 2], "pruning");
  EXPECT_EQ(phases.back(), "complete");

  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  const auto snapshots = Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text);
  ASSERT_EQ(snapshots.size(), 1u);
  const std::string id = snapshots[0]["id"];
  const auto complete = progress("complete").at(0);
  EXPECT_EQ(complete["snapshotId"], id);
  EXPECT_EQ(complete["percent"], 1);
  EXPECT_EQ(complete["manual"], true);
  EXPECT_EQ(complete["serverId"], "s1");
  EXPECT_EQ(complete["bytesDone"], complete["totalBytes"]);
  EXPECT_GT(complete["bytesAdded"].get<std::uint64_t>(), 0u);

  const std::string listing = test::restic_or_throw(config, {"ls", id}).stdout_text;
  const std::string root = (dir / "server").string();
  EXPECT_NE(listing.find(root + "/world/level.dat"), std::string::npos) << listing;
  EXPECT_NE(listing.find(root + "/world_nether"), std::string::npos);
  for (const char* gone :
       {"/logs", "/cache", "/libraries", "/versions", "/server.jar", "/fabric-server-launch.jar", "/.fabric",
        "/wireproxy.conf", "/.vantrel-restore.json", "/world.vantrel-replaced", "/.vantrel-modpack-staging"}) {
    EXPECT_EQ(listing.find(root + gone + "\n"), std::string::npos) << gone;
  }

  const auto said = console();
  ASSERT_GE(said.size(), 4u);
  // The old world an interrupted restore set aside is kept, and the backup says so first,
  // as a start does.
  EXPECT_EQ(said[0], "[Backup] An older world set aside by an interrupted restore is kept at " + root +
                         "/world.vantrel-replaced.");
  EXPECT_EQ(said[1], "[Backup] Backing up world\u2026");
  EXPECT_EQ(said[2], "[Backup] Backup complete.");
  EXPECT_TRUE(said[3].starts_with("[Backup] Uploaded ")) << said[3];
  const auto bodies = posted();
  ASSERT_EQ(bodies.size(), 1u);
  const auto body = Value::parse(bodies[0]);
  EXPECT_EQ(body["state"], "complete");
  EXPECT_EQ(body["operation"], "backup");
  EXPECT_EQ(body["snapshot_id"], id);
  EXPECT_EQ(body["bytes"], complete["bytesAdded"]);
  EXPECT_TRUE(body.contains("duration_seconds"));
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(service.requests_to("/api/server/s1/backup-state/")[0].header("authorization"), "Bearer device-token");

  // An unchanged folder backs up again as complete, with the "Uploaded" line only for
  // bytes that were added.
  events.clear();
  (void)run(made);
  const auto again = Value::parse(posted().at(1));
  EXPECT_EQ(again["state"], "complete");
  bool uploaded = false;
  for (const auto& line : console()) uploaded |= line.starts_with("[Backup] Uploaded ");
  EXPECT_EQ(uploaded, again["bytes"] != 0);
}

TEST_F(BackupWorld, CredentialsThatNeverActivateFailTheBackup) {
  test::RestServerOptions options;
  options.users = {{"someone", "secret"}};
  test::RestServer server(options);
  make_fabric_folder(dir / "server");
  const auto lines = run(settings(server, server.repository("r1", {"intruder", "wrong"})));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[backup s1] Waiting for backup credentials to activate (401); retrying..."),
            4);
  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "The backup didn't finish. Check your connection and try again.");
  EXPECT_FALSE(failed[0].contains("reason"));
  const auto bodies = posted();
  ASSERT_EQ(bodies.size(), 1u);
  const auto body = Value::parse(bodies[0]);
  EXPECT_EQ(body["state"], "failed");
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("restic init failed: ")) << body;
  EXPECT_EQ(body["error"].get<std::string>().find("wrong"), std::string::npos);
  bool failure_line = false;
  for (const auto& line : lines) failure_line |= line.starts_with("s1's backup failed: restic init failed: ");
  EXPECT_TRUE(failure_line) << ::testing::PrintToString(lines);
}

TEST_F(BackupWorld, CredentialsThatActivateAfterThreeRefusalsLetTheBackupThrough) {
  // Each refusal is followed by the job's own pause, long enough for the server to reload
  // its users before the next attempt.
  ReportTiming paced = report_timing();
  paced.credential_wait = 2s;
  set_report_timing(paced);
  test::RestServerOptions options;
  options.users = {{"someone", "secret"}};
  test::RestServer server(options);
  const test::RestUser late{"late", "activated-later"};
  make_fabric_folder(dir / "server");
  auto made = settings(server, server.repository("r1", late));

  constexpr std::string_view wait_line = "[backup s1] Waiting for backup credentials to activate (401); retrying...";
  int waits_seen = 0;
  std::string activation_error;
  const auto text = test::capture_stderr([&] { backup_world(job(made, new_cancel_flag(), true)); },
                                         [&](std::string_view line) {
                                           if (!line.ends_with(wait_line) || ++waits_seen != 3) return;
                                           try {
                                             server.set_users({{"someone", "secret"}, late});
                                           } catch (const std::exception& error) {
                                             activation_error = error.what();
                                           }
                                         });
  ASSERT_EQ(activation_error, "");
  const auto lines = test::unstamped_lines(text);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), wait_line), 3) << text;
  EXPECT_TRUE(backup_holds_line(lines, "Backed up s1.")) << text;
  const auto complete = progress("complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_TRUE(progress("failed").empty());
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(Value::parse(posted()[0])["snapshot_id"], complete[0]["snapshotId"]);
}

TEST_F(BackupWorld, ACancelDuringTheUploadStopsResticAndLeavesNoSnapshot) {
  test::RestServer server;
  make_fabric_folder(dir / "server");
  // Much for restic to read and nothing on disk: the backup is still running when its
  // first progress arrives.
  test::make_sparse_folder(dir / "server" / "world" / "region", 8ull << 30, 8);
  // The backup after a stop posts nothing; one asked for now gives its lease back.
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "asked for now" : "after a stop");
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    const auto posts_before = posted().size();
    auto cancelled_job =
        job(settings(server, server.repository("r1")), new_cancel_flag(), manual, [this](const Value& event) {
          if (event["event"] == "backup-progress" && event["phase"] == "uploading") cancel_backup(reports, "s1");
        });
    const auto began = std::chrono::steady_clock::now();
    const auto lines = test::unstamped_lines(test::capture_stderr([&] { backup_world(std::move(cancelled_job)); }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

    EXPECT_FALSE(progress("uploading").empty());
    EXPECT_EQ(progress("cancelled").size(), 1u);
    EXPECT_TRUE(progress("complete").empty());
    EXPECT_TRUE(progress("failed").empty());
    EXPECT_TRUE(backup_holds_line(lines, "s1's backup was cancelled.")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(backup_holds_line(lines, "Backed up s1."));
    const auto bodies = posted();
    if (manual) {
      ASSERT_EQ(bodies.size(), posts_before + 1);
      EXPECT_EQ(bodies.back(), R"({"error":"The backup was cancelled.","operation":"backup","state":"failed"})");
    } else {
      EXPECT_EQ(bodies.size(), posts_before);
    }
    const auto config = test::rest_restic_config(server, "r1", dir / "cache");
    EXPECT_EQ(Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text).size(), 0u);
  }
}

TEST_F(BackupWorld, AStorageThatRefusesUploadsIsFullOnlyWhereThereIsALimit) {
  test::RestServer server;
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  test::RestRelay relay(server, test::refuse_data_uploads(403, refusing));
  make_fabric_folder(dir / "server");

  auto limited = settings(server, relay.repository("r1"));
  limited.config.max_bytes = 1'000'000;
  const auto lines = run(limited);
  EXPECT_GT(relay.answered(), 0u);
  ASSERT_NO_FATAL_FAILURE(expect_storage_full_failure());
  ASSERT_EQ(posted().size(), 1u);
  auto body = Value::parse(posted()[0]);
  EXPECT_EQ(body["state"], "failed");
  EXPECT_NE(body["error"].get<std::string>().find("403"), std::string::npos) << body;
  bool failure_line = false;
  for (const auto& line : lines) failure_line |= line.starts_with("s1's backup failed: restic backup failed: ");
  EXPECT_TRUE(failure_line) << ::testing::PrintToString(lines);

  // Without a limit the same refusal is an ordinary failure.
  {
    std::lock_guard guard(lock);
    events.clear();
  }
  (void)run(settings(server, relay.repository("r1")));
  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].contains("reason"));
  EXPECT_EQ(failed[0]["error"], "The backup didn't finish. Check your connection and try again.");
  for (const auto& event : events) EXPECT_NE(event["event"], "backup-blocked");
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(Value::parse(posted()[1])["state"], "failed");

  // Room again: the next backup completes through the same relay.
  refusing->store(false);
  {
    std::lock_guard guard(lock);
    events.clear();
  }
  (void)run(limited);
  EXPECT_EQ(progress("complete").size(), 1u);
  EXPECT_EQ(Value::parse(posted().at(2))["state"], "complete");
}

TEST_F(BackupWorld, CancelledBackupsPostOnlyWhenTheHostGaveAReasonOrALeaseWasTaken) {
  test::RestServer server;
  make_fabric_folder(dir / "server");
  auto cancel = new_cancel_flag();
  cancel->store(true);
  const auto lines = run(settings(server, server.repository("r1")), cancel, false);
  EXPECT_TRUE(backup_holds_line(lines, "s1's backup was cancelled."));
  EXPECT_EQ(progress("cancelled").size(), 1u);
  EXPECT_TRUE(posted().empty());

  events.clear();
  auto with_reason = new_cancel_flag();
  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value["s1"] = with_reason;
  }
  cancel_all_backups(reports, "The computer is shutting down.");
  (void)run(settings(server, server.repository("r1")), with_reason, false);
  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "The computer is shutting down.");
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0], R"({"error":"The computer is shutting down.","operation":"backup","state":"failed"})");

  // A folder that is gone: cancelled, nothing posted.
  events.clear();
  auto made = settings(server, server.repository("r1"));
  made.working_dir = (dir / "missing").string();
  EXPECT_TRUE(backup_holds_line(run(made, new_cancel_flag(), false), "s1's backup was cancelled."));
  EXPECT_EQ(posted().size(), 1u);

  // Asked for now, the backup took the service's lease: cancelled by the user, it gives
  // the lease back; with the host's reason that reason stays.
  events.clear();
  auto by_user = new_cancel_flag();
  by_user->store(true);
  EXPECT_TRUE(backup_holds_line(run(settings(server, server.repository("r1")), by_user), "s1's backup was cancelled."));
  EXPECT_EQ(progress("cancelled").size(), 1u);
  EXPECT_TRUE(progress("failed").empty());
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[1], R"({"error":"The backup was cancelled.","operation":"backup","state":"failed"})");

  events.clear();
  auto by_host = new_cancel_flag();
  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value["s1"] = by_host;
  }
  cancel_all_backups(reports, "The computer is shutting down.");
  (void)run(settings(server, server.repository("r1")), by_host);
  ASSERT_EQ(posted().size(), 3u);
  EXPECT_EQ(posted()[2], R"({"error":"The computer is shutting down.","operation":"backup","state":"failed"})");
}

TEST_F(BackupWorld, ResticsErrorsReachPeopleAsItsSentences) {
  test::RestServer server;
  make_fabric_folder(dir / "server");
  test::restic_init_repository(test::rest_restic_config(server, "r1", dir / "cache"));

  // A cache folder that cannot be made (nothing can be made in /proc), whose name carries
  // terminal escapes: restic warns of it on every run, and the backup still goes through.
  auto uncached = settings(server, server.repository("r1"));
  uncached.cache_dir = "/proc/vantrel-cache\x1b]0;owned\x07\x1b[2J";
  auto lines = run(uncached);
  EXPECT_TRUE(backup_holds_line(lines, "Backed up s1.")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(backup_holds_line(
      lines, "[backup s1] unable to open cache: mkdir /proc/vantrel-cache: no such file or directory"))
      << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;

  // restic 0.18 reports a wrong password as a JSON line; people read its sentence.
  {
    std::lock_guard guard(lock);
    events.clear();
  }
  auto locked_out = settings(server, server.repository("r1"));
  locked_out.config.restic_password = "not the password";
  lines = run(locked_out);
  constexpr std::string_view error = "restic backup failed: Fatal: wrong password or no key found";
  const auto bodies = posted();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Value::parse(bodies[1]), (Value{{"operation", "backup"}, {"state", "failed"}, {"error", error}}));
  EXPECT_EQ(console().back(), fmt::format("[Backup] Backup failed: {}", error));
  EXPECT_TRUE(backup_holds_line(lines, fmt::format("s1's backup failed: {}", error)))
      << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("message_type"), std::string::npos) << line;
}

// A repository restic cannot reach (a loopback port that nothing listens on, a name on a
// computer without a network) or must not use (plain http): each of restic's retries is
// progress of the phase the backup is in, with its sentence, and a console line; the backup
// then fails with the sentence that says where and why, not with a guess.
TEST_F(BackupWorld, ARepositoryThatCannotBeReachedFailsTheBackupWithWhy) {
  test::ScopedEnv limit("VANTREL_HOST_BACKUP_RETRY_SECS", "1");
  make_fabric_folder(dir / "server");
  const std::string refusing = fmt::format("127.0.0.1:{}", test::free_loopback_port());
  const auto gave_up = [](std::string_view host, std::string_view reason) {
    return fmt::format(
        "The backup storage at {} could not be reached for 1 second: {}. Check this computer's internet connection "
        "and try again.",
        host, reason);
  };
  const auto retrying = [](std::string_view host, std::string_view reason) {
    return fmt::format("The backup storage at {} cannot be reached yet: {}; trying again in ", host, reason);
  };
  struct Case {
    std::string program;
    std::string repository;
    std::string error;
    std::string told;  // how each retry begins; empty when restic never runs
  };
  std::vector<Case> cases = {
      {"restic", "rest:https://" + refusing + "/r/", gave_up(refusing, "connection refused"),
       retrying(refusing, "connection refused")},
      {"restic", "rest:http://" + refusing + "/r/", "The backup repository's address is not one Vantrel uses.", ""},
  };
  const auto offline = test::restic_without_network(dir.path());
  if (offline) {
    cases.push_back({offline->string(), "rest:https://backups.example/demo/",
                     gave_up("backups.example", "no such host"), retrying("backups.example", "no such host")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    const std::size_t posts = posted().size();
    host_backup::BackupSettings made;
    made.config.repo = c.repository;
    made.config.restic_password = std::string(test::test_repository_password);
    made.restic_path = c.program;
    made.working_dir = (dir / "server").string();
    made.cache_dir = (dir / "cache").string();
    const auto lines = run(made);

    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], c.error);
    EXPECT_TRUE(backup_holds_line(lines, "[backup s1] Backup failed: " + c.error)) << ::testing::PrintToString(lines);
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), posts + 1);
    EXPECT_EQ(Value::parse(bodies.back())["state"], "failed");
    EXPECT_FALSE(repository_give_up(reports, RepositoryWork::backup, "s1"));

    std::vector<Value> told;
    for (const auto& event : progress("preparing")) {
      if (event.contains("message")) told.push_back(event);
    }
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_FALSE(told.empty());
    const auto said = console();
    for (const auto& event : told) {
      const std::string message = event["message"];
      EXPECT_TRUE(message.starts_with(c.told)) << message;
      EXPECT_EQ(event, (Value{{"event", "backup-progress"},
                              {"serverId", "s1"},
                              {"manual", true},
                              {"phase", "preparing"},
                              {"message", message}}));
      EXPECT_NE(std::find(said.begin(), said.end(), "[Backup] " + message), said.end()) << message;
    }
  }
  if (!offline)
    GTEST_SKIP() << "This machine lets no test make a network namespace, so restic without a network "
                    "was not tried.";
}

// A repository that answers a byte a second once the upload is under way, as a server
// that has all but stopped does: restic alone notices nothing for minutes (the reply keeps
// coming) and tries for 15 more. The backup fails with the sentence that says where and
// why, not with a guess; once the repository answers again, the next backup completes (the
// lock the given-up restic could not take out is this computer's, and goes), and its
// snapshot brings the world back whole.
TEST_F(BackupWorld, ARepositoryThatOnlyTricklesFailsTheBackupWithWhyAndTheNextOneCompletes) {
  // A limit of some seconds: on a loaded machine restic, the repository's server and the
  // link itself may all be held up for a few, which is a slow link as the backup sees it.
  constexpr auto limit_seconds = 10s;
  test::ScopedEnv limit("VANTREL_HOST_BACKUP_RETRY_SECS", "10");
  test::RestServer server;
  make_world_folder(dir / "server");
  {
    std::mt19937 bytes(11);
    std::string region(1'500'000, '\0');
    for (auto& byte : region) byte = static_cast<char>(bytes());
    backup_put_file(dir / "server" / "world" / "region" / "r.1.0.mca", region);
  }
  const auto played = backup_restorable_tree(dir / "server");
  test::TcpLink link(server.port(), {.upload_rate = 250'000});
  const auto made = settings(server, link.repository("r1"));
  std::optional<std::chrono::steady_clock::time_point> trickled_at;
  std::thread trickle([&] {
    ASSERT_TRUE(test::eventually([&] { return link.uploaded() >= 300'000; }));
    link.trickle(1);
    trickled_at = std::chrono::steady_clock::now();
  });
  const auto lines = run(made);
  const auto ended_at = std::chrono::steady_clock::now();
  trickle.join();
  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
  // A backup that ended before the trickle began says why in its lines.
  ASSERT_TRUE(trickled_at) << ::testing::PrintToString(lines) << failed[0];
  // The window before the trickle counts as slow, then the limit, and the run's end
  // (restic's 10 s to take its lock out, and the `unlock` after it): generous for a loaded
  // machine, and far short of the minutes restic takes to notice by itself.
  EXPECT_LT(ended_at - *trickled_at, supervisor::restic::unreached_give_up_bound(limit_seconds) +
                                         supervisor::restic::restic_end_allowance(make_restic_config(made)) + 30s)
      << ::testing::PrintToString(lines);
  const std::string storage = fmt::format("The backup storage at 127.0.0.1:{}", link.port());
  // Bytes still come, a byte a second: too slow, not out of reach.
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(storage + " is too slow: restic waited on it for "))
      << failed[0]["error"];
  EXPECT_EQ(Value::parse(posted().at(0))["state"], "failed");
  // The repository took no `unlock` either: the console says that restic's lock may stay.
  const auto told = console();
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "[Backup] " + storage +
                          " may still hold this computer's lock from the run that was given up: other computers take "
                          "it for one in use for up to 30 minutes, and the next backup from this computer removes it."),
            told.end())
      << ::testing::PrintToString(told);

  link.trickle(0);
  {
    std::lock_guard guard(lock);
    events.clear();
  }
  const auto again = run(made);
  const auto complete = progress("complete");
  ASSERT_EQ(complete.size(), 1u) << ::testing::PrintToString(again);
  for (const auto& entry : fs::directory_iterator(dir / "server")) fs::remove_all(entry.path());
  EXPECT_EQ(restore(made, complete[0]["snapshotId"]), std::vector<std::string>{});
  EXPECT_EQ(backup_restorable_tree(dir / "server"), played);
}

// Another restic of this computer holds the repository: `key passwd` keeps its exclusive
// lock while it waits for the new password on its standard input. The backup fails as busy;
// the lock is neither called stale nor removed.
TEST_F(BackupWorld, ARepositoryALiveResticOfThisComputerHoldsIsBusyNotStale) {
  test::RestServer server;
  make_fabric_folder(dir / "server");
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  test::restic_init_repository(config);
  supervisor::ChildCommand holding = supervisor::restic::restic_command(config, {"key", "passwd"});
  holding.stdin_mode = supervisor::Stdio::pipe;
  holding.stdout_mode = supervisor::Stdio::null;
  holding.stderr_mode = supervisor::Stdio::null;
  auto holder = supervisor::spawn_child(std::move(holding));
  ASSERT_TRUE(holder);
  const fs::path locks = server.data_dir() / "r1" / "locks";
  const auto locked = [&] {
    std::error_code error;
    return fs::is_directory(locks, error) && !fs::is_empty(locks, error);
  };
  ASSERT_TRUE(test::eventually(locked)) << server.log();

  const auto lines = run(settings(server, server.repository("r1")));

  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "This server's backup storage is busy with another backup or restore. Try again when it has finished.");
  for (const auto& line : lines) EXPECT_EQ(line.find("removing the stale lock"), std::string::npos) << line;
  const auto body = Value::parse(posted().at(0));
  EXPECT_EQ(body["state"], "failed");
  EXPECT_NE(body["error"].get<std::string>().find("already locked"), std::string::npos) << body.dump();
  EXPECT_TRUE(locked());

  // Its input closed, the other restic refuses the empty password, ends and lifts its lock.
  holder->stdin_pipe.reset();
  ASSERT_TRUE(holder->handle->wait());
  EXPECT_FALSE(locked());
}

// A stand-in restic for the outcomes a real repository cannot be made to give on cue:
// "mode" chooses what `backup` does; `forget` always fails.
constexpr std::string_view kScriptedRestic = R"sh(#!/bin/sh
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
  *) exit 0;;
esac
)sh";

TEST_F(BackupWorld, OutcomesOfAScriptedRestic) {
  make_fabric_folder(dir / "server");
  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", kScriptedRestic);
  const auto scripted = [&](std::string_view mode) {
    test::write_file(dir / "bin" / "mode", mode);
    fs::remove(dir / "bin" / "calls");
    fs::remove(dir / "bin" / "backup-started");
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    host_backup::BackupSettings made;
    made.config.repo = "rest:https://127.0.0.1:1/r/";
    made.config.restic_password = "pw";
    made.config.keep.last = 1;
    made.restic_path = (dir / "bin" / "restic").string();
    made.working_dir = (dir / "server").string();
    return made;
  };
  const auto calls = [&] { return test::read_file(dir / "bin" / "calls"); };
  std::size_t posts = 0;
  const auto last_post = [&] {
    const auto bodies = posted();
    EXPECT_EQ(bodies.size(), posts + 1);
    posts = bodies.size();
    return Value::parse(bodies.back());
  };

  // A retention failure leaves the backup complete, with the warning; nothing added
  // means no "Uploaded" line and a speed of 0.
  (void)run(scripted("plain"));
  auto body = last_post();
  EXPECT_EQ(body["state"], "complete");
  EXPECT_EQ(body["error"], "retention prune failed: boom");
  EXPECT_EQ(body["bytes"], 0);
  EXPECT_EQ(body["speed_bps"], 0.0);
  auto said = console();
  EXPECT_EQ(said.back(), "[Backup] Warning: retention prune failed: boom");
  for (const auto& line : said) EXPECT_FALSE(line.starts_with("[Backup] Uploaded")) << line;

  // A cancel that comes after restic has made the snapshot: complete, without retention.
  auto cancel = new_cancel_flag();
  // Set up before the canceller looks, so it never sees the previous run's marker.
  auto late = scripted("late");
  std::thread canceller([&] {
    EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "bin" / "backup-started"); }));
    cancel->store(true);
  });
  const auto lines = run(late, cancel);
  canceller.join();
  EXPECT_TRUE(backup_holds_line(lines, "Backed up s1.")) << ::testing::PrintToString(lines);
  body = last_post();
  EXPECT_EQ(body["state"], "complete");
  EXPECT_EQ(body["snapshot_id"], "s9");
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(calls().find("forget"), std::string::npos) << calls();
  EXPECT_TRUE(progress("pruning").empty());
  EXPECT_EQ(progress("complete").size(), 1u);

  // Storage full only where the repository has a size limit.
  auto limited = scripted("full");
  limited.config.max_bytes = 1'000'000;
  (void)run(limited);
  ASSERT_NO_FATAL_FAILURE(expect_storage_full_failure());
  EXPECT_EQ(last_post()["state"], "failed");

  (void)run(scripted("full"));
  auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].contains("reason"));
  EXPECT_EQ(failed[0]["error"], "The backup didn't finish. Check your connection and try again.");
  for (const auto& event : events) EXPECT_NE(event["event"], "backup-blocked");
  EXPECT_TRUE(last_post()["error"].get<std::string>().starts_with("restic backup failed: "));

  // restic killed from outside before it said a word (as the out-of-memory killer does):
  // told as such, never by the status lines it printed, nor as a connection to check.
  (void)run(scripted("killed"));
  failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "The backup didn't finish: restic was stopped on this computer before it said why. Try again.");
  const std::string killed =
      "restic backup failed: restic was killed (signal 9) before it said why; the system kills programs so when it "
      "runs out of memory.";
  EXPECT_EQ(last_post()["error"], killed);
  EXPECT_EQ(console().back(), "[Backup] Backup failed: " + killed);

  // restic that prints pages before it fails: the posted and shown reason is its last
  // lines, a few hundred characters that end with why, never the pages. Before, the last
  // 256 KiB of what it printed.
  (void)run(scripted("verbose"));
  const std::string verbose = last_post()["error"];
  EXPECT_LE(verbose.size(), 1100u);
  EXPECT_TRUE(verbose.starts_with("restic backup failed: \u2026\nerror: lstat ")) << verbose.substr(0, 100);
  EXPECT_TRUE(verbose.ends_with("\nFatal: unable to save snapshot: disk full")) << verbose;
  EXPECT_EQ(console().back(), "[Backup] Backup failed: " + verbose);

  // restic finding none of the folders: cancelled, nothing posted after a stop.
  EXPECT_TRUE(backup_holds_line(run(scripted("nosource"), new_cancel_flag(), false), "s1's backup was cancelled."));
  EXPECT_EQ(posted().size(), posts);
}

// Unlocking is for locks that runs cut short left behind; a repository the job has just
// made has had no runs.
TEST_F(BackupWorld, OnlyARepositoryThatWasThereBeforeIsUnlocked) {
  make_fabric_folder(dir / "server");
  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", kScriptedRestic);
  const std::pair<const char*, const char*> cases[] = {{"fresh", "cat\ninit\nbackup\n"},
                                                       {"plain", "cat\nunlock\nbackup\n"}};
  for (const auto& [mode, expected] : cases) {
    test::write_file(dir / "bin" / "mode", mode);
    fs::remove(dir / "bin" / "calls");
    host_backup::BackupSettings made;
    made.config.repo = "rest:https://127.0.0.1:1/r/";
    made.config.restic_password = "pw";
    made.restic_path = (dir / "bin" / "restic").string();
    made.working_dir = (dir / "server").string();
    (void)run(made);
    EXPECT_EQ(test::read_file(dir / "bin" / "calls"), expected) << mode;
    EXPECT_EQ(progress("complete").size(), 1u) << mode;
    std::lock_guard guard(lock);
    events.clear();
  }
}

// A person's cancel ends the check that the repository exists at once, whatever it waits
// on: restic's `cat config` on a repository that takes connections and answers nothing, or
// the pause before restic is tried again on credentials not active yet. The backup ends as
// cancelled, and the lease a backup asked for now took is given back with "The backup was
// cancelled.". Before, the cancel was not asked for there: the backup went on until restic
// gave up on the repository, and ended as failed, the repository out of reach.
TEST_F(BackupWorld, ACancelEndsTheRepositoryCheckAtOnce) {
  make_fabric_folder(dir / "server");
  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", R"sh(#!/bin/sh
d="$(dirname "$0")"
echo "$1" >> "$d/calls"
echo 'Fatal: unexpected HTTP response (401): 401 Unauthorized' >&2
exit 1
)sh");
  test::RawTcpFixture silent({.reply = "", .close_after = false, .silent = true});
  struct Case {
    std::string name;
    bool pause;  // the credentials' pause, else restic waiting on the repository
  };
  const Case cases[] = {{"restic waiting on a repository that answers nothing", false},
                        {"the pause before credentials are tried again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pause, as long as a person would wait.
    test::ScopedReportTiming long_pause([] {
      auto timing = test::quick_report_timing();
      timing.credential_wait = std::chrono::minutes(10);
      return timing;
    }());
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    fs::remove(dir / "bin" / "calls");
    host_backup::BackupSettings made;
    made.config.restic_password = "pw";
    made.working_dir = (dir / "server").string();
    made.cache_dir = (dir / "cache").string();
    if (c.pause) {
      made.config.repo = "rest:https://127.0.0.1:1/r/";
      made.restic_path = (dir / "bin" / "restic").string();
    } else {
      made.config.repo = fmt::format("rest:https://127.0.0.1:{}/r/", silent.port());
      made.restic_path = "restic";
    }
    const auto posts = posted().size();
    auto cancel = new_cancel_flag();
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    std::thread canceller([&] {
      EXPECT_TRUE(test::eventually([&] {
        if (!c.pause) return silent.connections() > 0;
        return fs::exists(dir / "bin" / "calls") && test::read_file(dir / "bin" / "calls") == "cat\ninit\n";
      }));
      cancelled_at = std::chrono::steady_clock::now();
      cancel_backup(reports, "s1");
    });
    const auto lines = run(made, cancel);
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_TRUE(cancelled_at);
    EXPECT_EQ(progress("cancelled").size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(progress("failed").empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(backup_holds_line(lines, "s1's backup was cancelled.")) << ::testing::PrintToString(lines);
    for (const auto& line : console()) EXPECT_FALSE(line.contains("could not be reached")) << line;
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), posts + 1);
    EXPECT_EQ(bodies.back(), R"({"error":"The backup was cancelled.","operation":"backup","state":"failed"})");
    // restic asked to end, and its end: far short of its give-up, or of the pause.
    EXPECT_LT(ended_at - *cancelled_at, 20s) << ::testing::PrintToString(lines);
  }
}

// restic's `init` (which takes no lock) and `forget` (after a backup restic completed), each
// on a repository that takes connections and answers nothing, ended by a person's cancel or
// killed from outside. A cancel ends the step at once, and is answered settled: `init` waits
// out its TLS handshake after SIGTERM, and is killed. A kill is told as a kill, to the
// person and to the service alike; a cancel in retention as retention skipped, beside the
// snapshot restic made. Before, a cancelled `init` took its 10 s grace and was answered
// unsettled, a killed one was told to the person as a connection to check, and retention
// said "exit unknown" or restic's words about the cancel.
TEST_F(BackupWorld, AStepEndedByACancelOrAKillIsToldAsWhatEndedIt) {
  test::RestServer server;
  make_world_folder(dir / "server");
  test::RawTcpFixture silent({.reply = "", .close_after = false, .silent = true});
  fs::create_directories(dir / "bin");
  // restic, but for the command named in `step`, which goes to the silent listener; its pid
  // is written before it starts.
  test::write_executable(dir / "bin" / "restic", R"sh(#!/bin/sh
d="$(dirname "$0")"
if [ "$1" = "$(cat "$d/step")" ]; then
  RESTIC_REPOSITORY="$(cat "$d/hole")"
  export RESTIC_REPOSITORY
  echo $$ > "$d/pid"
fi
exec restic "$@"
)sh");
  test::write_file(dir / "bin" / "hole", fmt::format("rest:https://127.0.0.1:{}/r/", silent.port()));
  const std::string killed =
      "restic was killed (signal 9) before it said why; the system kills programs so when it runs out of memory.";
  struct Case {
    std::string step;
    bool cancelled;  // else killed
    std::string state;
    std::string posted_error;
    std::optional<std::string> shown;  // the failed event's sentence; none when complete
  };
  const Case cases[] = {
      {"init", true, "failed", "The backup was cancelled.", std::nullopt},
      {"init", false, "failed", "restic init failed: " + killed,
       "The backup didn't finish: restic was stopped on this computer before it said why. Try again."},
      {"forget", true, "complete", "retention prune skipped: the backup was cancelled.", std::nullopt},
      {"forget", false, "complete", "retention prune failed: " + killed, std::nullopt},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.cancelled ? " cancelled" : " killed"));
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    test::write_file(dir / "bin" / "step", c.step);
    fs::remove(dir / "bin" / "pid");
    auto made = settings(server, server.repository(fmt::format("s{}", ++number)));
    made.restic_path = (dir / "bin" / "restic").string();
    made.config.keep.last = 1;
    const auto posts = posted().size();
    const std::size_t connected = silent.connections();
    auto cancel = new_cancel_flag();
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    std::optional<bool> settled;
    std::thread actor([&] {
      // restic is in the step, connected to the listener.
      ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "bin" / "pid") && silent.connections() > connected; },
                                   2 * test::long_wait));
      if (!c.cancelled) {
        const pid_t pid = std::stoi(test::read_file(dir / "bin" / "pid"));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        return;
      }
      cancelled_at = std::chrono::steady_clock::now();
      cancel_backup(reports, "s1");
      cancel_backup_job(reports, "s1", [&](bool in_time) { settled = in_time; });
    });
    const auto lines = run(made, cancel);
    const auto ended_at = std::chrono::steady_clock::now();
    actor.join();
    if (c.cancelled) {
      ASSERT_TRUE(cancelled_at);
      EXPECT_EQ(settled, true);
      // Far short of restic's grace to end (10 s) and of its TLS handshake's time-out.
      EXPECT_LT(ended_at - *cancelled_at, 8s) << ::testing::PrintToString(lines);
    }
    const auto bodies = posted();
    ASSERT_EQ(bodies.size(), posts + 1) << ::testing::PrintToString(lines);
    const auto body = Value::parse(bodies.back());
    EXPECT_EQ(body["state"], c.state) << body.dump();
    EXPECT_EQ(body.value("error", ""), c.posted_error) << body.dump();
    if (c.state == "complete") {
      EXPECT_EQ(progress("complete").size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(console().back(), "[Backup] Warning: " + c.posted_error);
    } else if (c.shown) {
      const auto failed = progress("failed");
      ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(failed[0]["error"], *c.shown);
      EXPECT_EQ(console().back(), "[Backup] Backup failed: " + c.posted_error);
    } else {
      EXPECT_EQ(progress("cancelled").size(), 1u) << ::testing::PrintToString(lines);
    }
  }
}

// A cancel that comes while restic ends after the backup gave up on its repository (the host
// that stops waits until the backup would give up, and then gives it up itself) leaves the
// backup failed with why, whether restic gave up in the repository check or in the backup:
// the stop came after that failure, and says less.
TEST_F(BackupWorld, ACancelWhileResticEndsAfterTheGiveUpLeavesTheBackupFailedWithWhy) {
  test::ScopedEnv limit("VANTREL_HOST_BACKUP_RETRY_SECS", "1");
  make_fabric_folder(dir / "server");
  fs::create_directories(dir / "bin");
  // restic that meets a refused connection in the command named in `failing`, and once it
  // is asked to end, ends only after the backup was cancelled, as over a slow disk; every
  // other command goes through.
  test::write_executable(dir / "bin" / "restic", R"sh(#!/bin/sh
d="$(dirname "$0")"
if [ "$1" = "$(cat "$d/failing")" ]; then
  sleep 60 &
  trap 'kill $!; touch "$d/asked-to-end"; while [ ! -e "$d/cancelled" ]; do sleep 0.05; done; exit 1' INT
  echo 'Stat(<config/>) returned error, retrying after 30s: dial tcp 127.0.0.1:9: connect: connection refused' >&2
  wait $!
  exit 1
fi
exit 0
)sh");
  for (const std::string failing : {"cat", "backup"}) {
    SCOPED_TRACE(failing);
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    test::write_file(dir / "bin" / "failing", failing);
    fs::remove(dir / "bin" / "asked-to-end");
    fs::remove(dir / "bin" / "cancelled");
    host_backup::BackupSettings made;
    made.config.repo = "rest:https://127.0.0.1:9/r/";
    made.config.restic_password = "pw";
    made.restic_path = (dir / "bin" / "restic").string();
    made.working_dir = (dir / "server").string();
    made.cache_dir = (dir / "cache").string();
    auto cancel = new_cancel_flag();
    std::thread canceller([&] {
      EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "bin" / "asked-to-end"); }));
      cancel_backup(reports, "s1");
      test::write_file(dir / "bin" / "cancelled", "");
    });
    const auto lines = run(made, cancel);
    canceller.join();
    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(failed[0]["error"],
              "The backup storage at 127.0.0.1:9 could not be reached for 1 second: connection refused. Check this "
              "computer's internet connection and try again.");
    EXPECT_TRUE(progress("cancelled").empty()) << ::testing::PrintToString(lines);
  }
}

TEST_F(BackupWorld, ACancelAnswerWaitsTenSecondsForABackupThatWillNotStop) {
  make_fabric_folder(dir / "server");
  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", kScriptedRestic);
  test::write_file(dir / "bin" / "mode", "stuck");
  host_backup::BackupSettings made;
  made.config.repo = "rest:https://127.0.0.1:1/r/";
  made.config.restic_password = "pw";
  made.restic_path = (dir / "bin" / "restic").string();
  made.working_dir = (dir / "server").string();
  std::thread job([&] { (void)run(made); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "bin" / "backup-started"); }));
  cancel_backup(reports, "s1");
  std::optional<bool> settled;
  const auto asked = std::chrono::steady_clock::now();
  cancel_backup_job(reports, "s1", [&](bool in_time) { settled = in_time; });
  EXPECT_EQ(settled, false);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 10s);
  test::write_file(dir / "bin" / "release", "");
  cancel_backup_job(reports, "s1", [&](bool in_time) { settled = in_time; });
  EXPECT_EQ(settled, true);
  job.join();
}

// A server kept on another disk, its folder a link to there: the backup holds the files
// of the folder the link leads to, under that folder's own path, and its snapshot restores
// whole through the link, and into a folder elsewhere as on another computer. A folder
// below a linked parent folder keeps the path it was given.
TEST_F(BackupWorld, AServerFolderThatIsALinkIsBackedUpWithWhatItLeadsTo) {
  test::RestServer server;
  const fs::path disk = dir / "disk";
  make_world_folder(disk / "linked");
  make_world_folder(disk / "servers" / "below");
  fs::create_directories(dir / "home");
  fs::create_symlink(disk / "linked", dir / "home" / "linked");
  fs::create_symlink(disk / "servers", dir / "home" / "servers");
  struct Case {
    std::string name;
    fs::path working_dir;
    fs::path real;  // where the files are
    std::string recorded;
    bool restored;
  };
  const Case cases[] = {
      {"a folder that is a link", dir / "home" / "linked", disk / "linked", fs::canonical(disk / "linked").string(),
       true},
      {"a folder below a linked parent", dir / "home" / "servers" / "below", disk / "servers" / "below",
       (dir / "home" / "servers" / "below").string(), false},
  };
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    auto made = settings(server, server.repository("r1"));
    made.working_dir = c.working_dir.string();
    const auto lines = run(made);
    const auto played = backup_restorable_tree(c.real);
    const auto complete = progress("complete");
    ASSERT_EQ(complete.size(), 1u) << ::testing::PrintToString(lines);
    ASSERT_TRUE(complete[0]["snapshotId"].is_string());
    const std::string id = complete[0]["snapshotId"];
    const auto snapshot = Value::parse(test::restic_or_throw(config, {"snapshots", "--json", "--", id}).stdout_text);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]["paths"], Value::array({c.recorded}));
    if (!c.restored) continue;

    for (const auto& entry : fs::directory_iterator(c.real)) fs::remove_all(entry.path());
    EXPECT_EQ(restore(made, id), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.working_dir)));
    EXPECT_EQ(backup_restorable_tree(c.real), played);
    auto other = made;
    other.working_dir = (dir / "other" / "s1").string();
    EXPECT_EQ(restore(other, id), std::vector<std::string>{});
    EXPECT_EQ(backup_restorable_tree(dir / "other" / "s1"), played);
  }
}

// A backup holds the whole world or fails saying why. restic stores a link as a link, so a
// part of the world that a link leads to out of the world (regions kept on another disk)
// would be missing from a snapshot that passes for the newest world: that backup fails
// before restic runs, naming the link, and makes no snapshot; so does one that leads into a
// part of the folder the backup leaves out. A world called like such a part ("logs", a
// Fabric loader's "libraries") is the world all the same, and one whose links stay in the
// server folder comes back whole, links and all, from its snapshot.
TEST_F(BackupWorld, ABackupHoldsTheWholeWorldOrFailsNamingTheLinkThatLeadsOut) {
  test::RestServer server;
  const fs::path outside = dir / "other-disk";
  backup_put_file(outside / "world" / "level.dat", "level");
  for (int region = 0; region < 3; ++region) {
    backup_put_file(outside / "region" / fmt::format("r.{}.0.mca", region), std::string(100'000, 'r'));
  }
  const auto real = [](const fs::path& path) { return fs::canonical(path).string(); };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string link;  // the link named; empty when the backup holds the whole world
    std::string target;
    bool missing = false;          // what the link leads to is not there
    std::string left_out = {};     // the part of the folder, left out of backups, it leads into
    std::string left_behind = {};  // a part of a folder backed up whole that no restore brings back
  };
  const Case cases[] = {
      {"a world whose regions are kept on another disk",
       [&](const fs::path& folder) {
         backup_put_file(folder / "server.properties", "level-name=world\n");
         backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
         fs::create_symlink(outside / "region", folder / "world" / "region");
       },
       "world/region", real(outside / "region")},
      {"a world folder that is a link",
       [&](const fs::path& folder) {
         backup_put_file(folder / "server.properties", "level-name=world\n");
         fs::create_symlink(outside / "world", folder / "world");
       },
       "world", real(outside / "world")},
      {"a world whose regions are kept on a disk that is not mounted",
       [&](const fs::path& folder) {
         backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
         fs::create_symlink(outside / "unmounted" / "region", folder / "world" / "region");
       },
       "world/region", (outside / "unmounted" / "region").string(), true},
      {"a world whose regions are kept in a part the backup leaves out",
       [&](const fs::path& folder) {
         backup_put_file(folder / "world" / "level.dat", "level");
         backup_put_file(folder / "cache" / "regions" / "r.0.0.mca", "region");
         fs::create_symlink("../cache/regions", folder / "world" / "region");
       },
       "world/region", "", false, "cache"},
      {"a world with a link to the server folder, whose logs hold a link out",
       [&](const fs::path& folder) {
         backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
         fs::create_symlink("..", folder / "world" / "server");
         fs::create_directories(folder / "logs");
         fs::create_symlink(outside / "region", folder / "logs" / "elsewhere");
       },
       "", "", false, "", "logs"},
      {"a world named logs",
       [&](const fs::path& folder) {
         backup_put_file(folder / "server.properties", "level-name=logs\n");
         backup_put_file(folder / "logs" / "level.dat", std::string(3000, 'l'));
         backup_put_file(folder / "logs" / "region" / "r.0.0.mca", std::string(5000, 'r'));
       },
       "", ""},
      {"a Fabric world named libraries",
       [&](const fs::path& folder) {
         backup_put_file(folder / "server.properties", "level-name=libraries\n");
         backup_put_file(folder / ".vantrel-loader.json", R"({"loader":"fabric"})");
         backup_put_file(folder / "libraries" / "level.dat", std::string(3000, 'l'));
         backup_put_file(folder / "libraries_nether" / "DIM-1" / "r.0.0.mca", "nether");
       },
       "", ""},
      {"a world whose links stay in the server folder",
       [&](const fs::path& folder) {
         backup_put_file(folder / "server.properties", "level-name=world\n");
         backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
         backup_put_file(folder / "world" / "data" / "region" / "r.0.0.mca", std::string(5000, 'r'));
         backup_put_file(folder / "regions" / "r.1.0.mca", std::string(5000, 's'));
         fs::create_symlink("data/region", folder / "world" / "region");
         fs::create_symlink("../regions", folder / "world" / "more-regions");
       },
       "", ""},
  };
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  std::size_t snapshots = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    auto made = settings(server, server.repository("r1"));
    const fs::path folder = dir / fmt::format("server{}", i);
    made.working_dir = folder.string();
    fs::create_directories(folder);
    c.arrange(folder);
    auto played = backup_restorable_tree(folder);
    const auto lines = run(made);
    const auto body = Value::parse(posted().at(i));
    if (c.link.empty()) {
      if (!c.left_behind.empty()) {
        std::erase_if(played, [&](const auto& entry) {
          return entry.first == c.left_behind || entry.first.starts_with(c.left_behind + "/");
        });
      }
      const auto complete = progress("complete");
      ASSERT_EQ(complete.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(body["state"], "complete");
      ++snapshots;
      // Back from the snapshot into an empty folder, whole.
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
      EXPECT_EQ(restore(made, complete[0]["snapshotId"]), std::vector<std::string>{});
      EXPECT_EQ(backup_restorable_tree(folder), played);
      continue;
    }
    const std::string target = c.target.empty() ? real(folder / "cache" / "regions") : c.target;
    EXPECT_TRUE(progress("complete").empty());
    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    std::string sentence;
    std::string error;
    if (c.missing) {
      sentence = fmt::format(
          "This server was not backed up: a link in its world leads to a folder that is not there ({} leads to {}). "
          "Connect the disk it is on, or remove the link, and try again.",
          c.link, target);
      error = fmt::format(
          "{} is a link to {}, which is not there: restic would store the link and none of the world it leads to.",
          c.link, target);
    } else if (!c.left_out.empty()) {
      // A server folder that is a link would not help: that part is left out all the same.
      sentence = fmt::format(
          "This server was not backed up: part of its world lies in {} in the server folder, which backups leave "
          "out, and a link leads there ({} leads to {}). Put what the link leads to in its place, and try again.",
          c.left_out, c.link, target);
      error = fmt::format(
          "{} is a link to {}, in {}, which a backup of the server folder leaves out: restic would store the link, "
          "not what it leads to.",
          c.link, target, c.left_out);
    } else {
      sentence = fmt::format(
          "This server was not backed up: part of its world lies in another folder that a link leads to ({} leads "
          "to {}), and a backup would hold the link but not what it leads to. Put what the link leads to in its "
          "place, or make the server folder itself the link, and try again.",
          c.link, target);
      error = fmt::format(
          "{} is a link to {}, outside what a backup of the server folder holds: restic would store the link, not "
          "what it leads to.",
          c.link, target);
    }
    EXPECT_EQ(failed[0]["error"], sentence);
    EXPECT_EQ(body, (Value{{"operation", "backup"},
                           {"state", "failed"},
                           {"error", core::reporting::redact_sensitive_text(error)}}));
    EXPECT_EQ(console().back(), "[Backup] Backup failed: " + error);
    EXPECT_EQ(backup_restorable_tree(folder), played);
  }
  EXPECT_EQ(Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text).size(), snapshots);
}

// restic reads the world seconds after the look for links, minutes when the repository
// answers late. A link turned out of the folder in that time, or the disk a link leads to
// gone, fails the backup naming the link, as the look before restic would have: the
// snapshot restic made of the world it read is forgotten, so that the newest backup is still
// the last whole world, and retention (which keeps one here) never counted it. The change is
// made by restic's own wrapper just before it reads the folder.
TEST_F(BackupWorld, AWorldChangedBeforeResticReadsItFailsTheBackupAndLeavesNoSnapshot) {
  test::RestServer server;
  const fs::path outside = dir / "other-disk";
  backup_put_file(outside / "region" / "r.0.0.mca", std::string(4000, 'o'));
  struct Case {
    std::string name;
    std::string change;  // shell commands run in the server folder
    bool missing;        // what the link leads to is not there
  };
  const Case cases[] = {
      {"a link turned out of the folder",
       fmt::format("ln -s '{}' world/region.new && mv -T world/region.new world/region", (outside / "region").string()),
       false},
      {"the folder a link leads to gone", "mv regions regions.gone", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / fmt::format("changed{}", i);
    backup_put_file(folder / "server.properties", "level-name=world\n");
    backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
    backup_put_file(folder / "regions" / "r.0.0.mca", std::string(5000, 'r'));
    fs::create_symlink("../regions", folder / "world" / "region");
    auto made = settings(server, server.repository(fmt::format("changed{}", i)));
    made.working_dir = folder.string();
    made.config.keep.last = 1;
    const auto config = test::rest_restic_config(server, fmt::format("changed{}", i), dir / "cache");
    const auto snapshot_ids = [&] {
      std::vector<std::string> ids;
      for (const auto& snapshot : Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text)) {
        ids.push_back(snapshot["id"]);
      }
      return ids;
    };

    (void)run(made);
    const auto whole = snapshot_ids();
    ASSERT_EQ(whole.size(), 1u);
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    const fs::path wrapper = dir / fmt::format("restic-changing{}", i);
    test::write_executable(wrapper, fmt::format("#!/bin/sh\nif [ \"$1\" = backup ]; then\n  cd '{}' && {{ {}; }} || "
                                                "exit 99\nfi\nexec restic \"$@\"\n",
                                                folder.string(), c.change));
    made.restic_path = wrapper.string();
    const auto lines = run(made);

    // The world did change under the backup.
    ASSERT_TRUE(fs::read_symlink(folder / "world" / "region") != fs::path("../regions") ||
                !fs::exists(folder / "regions"))
        << ::testing::PrintToString(lines);
    const std::string target =
        c.missing ? (fs::canonical(folder) / "regions").string() : fs::canonical(outside / "region").string();
    EXPECT_TRUE(progress("complete").empty());
    EXPECT_TRUE(progress("pruning").empty());
    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
    const std::string error =
        c.missing ? fmt::format(
                        "world/region is a link to {}, which is not there: restic would store the link and "
                        "none of the world it leads to.",
                        target)
                  : fmt::format(
                        "world/region is a link to {}, outside what a backup of the server folder holds: "
                        "restic would store the link, not what it leads to.",
                        target);
    EXPECT_EQ(failed[0]["error"],
              c.missing ? fmt::format("This server was not backed up: a link in its world leads to a folder that is "
                                      "not there (world/region leads to {}). Connect the disk it is on, or remove the "
                                      "link, and try again.",
                                      target)
                        : fmt::format("This server was not backed up: part of its world lies in another folder that a "
                                      "link leads to (world/region leads to {}), and a backup would hold the link but "
                                      "not what it leads to. Put what the link leads to in its place, or make the "
                                      "server folder itself the link, and try again.",
                                      target));
    const auto body = Value::parse(posted().back());
    EXPECT_EQ(body, (Value{{"operation", "backup"},
                           {"state", "failed"},
                           {"error", core::reporting::redact_sensitive_text(error)}}));
    EXPECT_EQ(console().back(), "[Backup] Backup failed: " + error);
    EXPECT_EQ(snapshot_ids(), whole);
  }
}

// A world nested deeper than this computer opens in one path (2,049 folders with one-letter
// names pass PATH_MAX) is refused before restic runs, naming where it lies: restic could
// read none of what lies there. Before, the look skipped such paths, the backup ran, and
// failed minutes later with "The backup didn't finish. Check your connection".
TEST_F(BackupWorld, AWorldNestedDeeperThanAPathReachesIsRefusedNamingWhere) {
  const fs::path folder = dir / "server";
  backup_put_file(folder / "server.properties", "level-name=world\n");
  backup_put_file(folder / "world" / "level.dat", "l");
  constexpr int kDepth = 2'049;
  {
    // Made a folder at a time below an open one: the whole path is longer than any call takes.
    supervisor::unique_fd at(::open((folder / "world").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << i;
      supervisor::unique_fd inner(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(inner) << i;
      at = std::move(inner);
    }
    const int file = ::openat(at.get(), "r.0.0.mca", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
  }
  // Taken away whole by `rm`, which walks it by open folders, before the folder goes.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_deep(&folder, [](const fs::path* made) {
    (void)std::system(fmt::format("rm -rf '{}'", (*made / "world").string()).c_str());
  });
  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/calls\"\nexit 0\n");
  host_backup::BackupSettings made;
  made.config.repo = "rest:https://127.0.0.1:1/r/";
  made.config.restic_password = "pw";
  made.restic_path = (dir / "bin" / "restic").string();
  made.working_dir = folder.string();
  const auto lines = run(made);
  EXPECT_FALSE(fs::exists(dir / "bin" / "calls")) << test::read_file(dir / "bin" / "calls");
  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
  const std::string error = failed[0]["error"];
  EXPECT_TRUE(
      error.starts_with("This server was not backed up: part of its world lies in folders nested too deep "
                        "for this computer to open (world/d/d/d/"))
      << error;
  EXPECT_TRUE(
      error.ends_with("/d/d/d, in the server folder). Move what lies that deep higher up, or remove it, "
                      "and try again."))
      << error;
  const auto body = Value::parse(posted().back());
  EXPECT_EQ(body["state"], "failed");
  EXPECT_TRUE(
      body["error"].get<std::string>().ends_with(" in the server folder lies at a path longer than this "
                                                 "computer opens (4096 bytes): restic could not read it."))
      << body["error"];
}

// What the test below hands the copy of this program it runs in a mount namespace of its own.
constexpr std::string_view kMountedRunVariable = "VANTREL_TEST_MOUNTED_BACKUP";

// A mount under the world that changes between the first look and restic's read of it, made
// or undone by a restic wrapper of the test's own just before `restic backup`: a disk (a
// tmpfs here) unmounted from under a real `world/region` folder, so that restic reads the
// empty folder left in its place; or a folder of the same disk bind-mounted over
// `world/region`, or over `world` itself, so that restic reads that folder as the world. The
// look after restic's read finds the part of the world on another device or another mount
// than at the first look, fails the backup with why and forgets the snapshot. Before, the
// backup was `complete`: its region empty, or the bind-mounted folder's files in place of
// the world (and, over `world`, no level.dat at all), for the look compared devices alone and
// a bind mount of the same disk keeps its device. Each case runs in a copy of this program
// in a private mount namespace (`unshare`), and is skipped where none can be made.
TEST_F(BackupWorld, AMountChangedUnderTheWorldBeforeResticReadsItFailsTheBackup) {
  test::RestServer server;
  const fs::path other = dir / "other-folder";
  backup_put_file(other / "r.9.9.mca", std::string(4000, 'o'));
  const auto mounted_sentence = [](std::string_view part) {
    return fmt::format(
        "This server was not backed up: another folder was mounted at part of its world ({}) while the backup read "
        "it, so the backup would hold that folder in its place. Try again.",
        part);
  };
  struct Case {
    std::string name;
    std::string part;  // below the server folder
    bool disk;         // a tmpfs is mounted there first, and unmounted; else a folder bind-mounted over it
    std::string sentence;
  };
  const Case cases[] = {
      {"a disk unmounted from under world/region", "world/region", true,
       "This server was not backed up: the disk that holds part of its world (world/region) was disconnected while "
       "the backup read it, so the backup would hold what was left in its place. Connect the disk again, and try "
       "again."},
      {"a folder of the same disk bind-mounted over world/region", "world/region", false,
       mounted_sentence("world/region")},
      {"a folder of the same disk bind-mounted over world", "world", false, mounted_sentence("world")},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / fmt::format("mounted{}", i);
    backup_put_file(folder / "server.properties", "level-name=world\n");
    backup_put_file(folder / "world" / "level.dat", std::string(3000, 'l'));
    fs::create_directories(folder / "world" / "region");
    if (!c.disk) backup_put_file(folder / "world" / "region" / "r.0.0.mca", std::string(5000, 'r'));
    const std::string repository = fmt::format("mounted{}", i);
    const auto config = test::rest_restic_config(server, repository, dir / "cache");
    test::restic_init_repository(config);
    const fs::path result = dir / fmt::format("result{}.json", i);
    const fs::path wrapper = dir / fmt::format("restic-mounting{}", i);
    const std::string part = (folder / c.part).string();
    const std::string change =
        c.disk ? fmt::format("umount '{}'", part) : fmt::format("mount --bind '{}' '{}'", other.string(), part);
    test::write_executable(
        wrapper,
        fmt::format("#!/bin/sh\nif [ \"$1\" = backup ]; then {} || exit 99; fi\nexec restic \"$@\"\n", change));
    const Value given{{"folder", folder.string()},
                      {"disk", c.disk ? Value(part) : Value(nullptr)},
                      {"repository", server.repository(repository)},
                      {"cache", (dir / "cache").string()},
                      {"wrapper", wrapper.string()},
                      {"result", result.string()}};
    std::optional<int> status;
    for (const std::vector<std::string>& unshare :
         {std::vector<std::string>{"--mount", "--propagation", "private"},
          std::vector<std::string>{"--map-root-user", "--mount", "--propagation", "private"}}) {
      supervisor::ChildCommand command;
      command.program = "unshare";
      command.args = unshare;
      command.args.insert(command.args.end(), {self, "--gtest_also_run_disabled_tests",
                                               "--gtest_filter=BackupWorld.DISABLED_InAMountNamespaceOfItsOwn"});
      command.env_changes[std::string(kMountedRunVariable)] = given.dump();
      command.stdin_mode = supervisor::Stdio::null;
      auto ran = supervisor::capture_output(std::move(command));
      ASSERT_TRUE(ran) << supervisor::os_error_text(ran.error());
      if (fs::exists(result)) {
        status = ran->wait_status;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ran->stdout_text << ran->stderr_text;
        break;
      }
    }
    if (!status) GTEST_SKIP() << "This machine lets no test make a mount namespace of its own.";
    const auto told = Value::parse(test::read_file(result));
    ASSERT_EQ(told["failed"].size(), 1u) << told.dump();
    EXPECT_EQ(told["failed"][0], c.sentence) << told.dump();
    EXPECT_EQ(told["complete"], 0);
    // The snapshot restic made of what was read is forgotten.
    const auto snapshots = Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text);
    EXPECT_TRUE(snapshots.empty()) << snapshots.dump();
  }
}

// The part of the test above that runs in the mount namespace; run only by it.
TEST_F(BackupWorld, DISABLED_InAMountNamespaceOfItsOwn) {
  const char* handed = std::getenv(std::string(kMountedRunVariable).c_str());
  ASSERT_NE(handed, nullptr);
  const auto given = Value::parse(handed);
  const fs::path folder = given["folder"].get<std::string>();
  if (given["disk"].is_string()) {
    const fs::path disk = given["disk"].get<std::string>();
    ASSERT_EQ(::mount("vantrel-test-disk", disk.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    backup_put_file(disk / "r.0.0.mca", std::string(5000, 'r'));
  }
  host_backup::BackupSettings made;
  made.config.repo = given["repository"];
  made.config.restic_password = std::string(test::test_repository_password);
  made.restic_path = given["wrapper"];
  made.working_dir = folder.string();
  made.cache_dir = given["cache"].get<std::string>();
  const auto lines = run(made);
  Value failed = Value::array();
  for (const auto& event : progress("failed")) failed.push_back(event["error"]);
  test::write_file(given["result"].get<std::string>(),
                   Value{{"failed", failed}, {"complete", progress("complete").size()}, {"lines", lines}}.dump());
}

// restic reads "rest:" only in small letters, and the scheme after it in any case; the
// service's address in any case is backed up, and any other scheme is refused with the
// address sentence before restic runs.
TEST_F(BackupWorld, TheServicesAddressIsTakenInAnyLetterCase) {
  test::RestServer server;
  make_world_folder(dir / "server");
  const std::string address = fmt::format("//127.0.0.1:{}/r1/", server.port());
  struct Case {
    std::string repository;
    bool backed_up;
  };
  const Case cases[] = {
      {"REST:HTTPS:" + address, true}, {"Rest:Https:" + address, true},
      {"REST:HTTP:" + address, false}, {"rest:https:/" + address.substr(2), false},
      {"https:" + address, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    const auto lines = run(settings(server, c.repository));
    if (c.backed_up) {
      const auto complete = progress("complete");
      ASSERT_EQ(complete.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_GT(complete[0]["totalBytes"].get<std::uint64_t>(), 8000u);
      continue;
    }
    const auto failed = progress("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "The backup repository's address is not one Vantrel uses.");
  }
}

}  // namespace
}  // namespace vantrel::game::host_reports
