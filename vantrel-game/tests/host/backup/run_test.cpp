// The backup job against a real restic REST server, the product's web service played by
// a local fixture, events collected as clients would get them.
#include "game/host/backup/run.hpp"

#include <gtest/gtest.h>

#include "support/backup_run_fixture.hpp"

namespace vantrel::game::host_reports {
namespace {

using namespace backup_run;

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

TEST_F(BackupWorld, ResticsErrorsReachTheLogAsItsSentencesAndPeopleAsTheProducts) {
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

  // restic 0.18 reports a wrong password as a JSON line: the log and the service read its
  // sentence, and people the product's, which says the cause rather than to check the
  // connection.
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
  const auto failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "This server was not backed up: its backup storage did not take the password Vantrel keeps for it, so "
            "restic could not open it. Try again later; if this keeps happening, contact Vantrel support.");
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

  // A snapshot restic cannot list is not known to hold the world the look saw: the backup
  // fails and the snapshot is forgotten, or, as here where `forget` fails, says it could not
  // be. Before, the backup was complete.
  (void)run(scripted("unlisted"));
  EXPECT_TRUE(progress("complete").empty());
  failed = progress("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "This server was not backed up: the backup could not be checked against the world it was made of. Try "
            "again. The backup made meanwhile could not be removed, and may hold something other than the world "
            "looked at.");
  EXPECT_NE(calls().find("backup\nls\nforget\n"), std::string::npos) << calls();
  EXPECT_EQ(last_post()["error"],
            "restic could not list the snapshot it made (Fatal: unable to load snapshot s9), so what it read of the "
            "world is not known. The snapshot restic made of it, s9, could not be removed: boom");

  // restic finding none of the folders: cancelled, nothing posted after a stop.
  EXPECT_TRUE(backup_holds_line(run(scripted("nosource"), new_cancel_flag(), false), "s1's backup was cancelled."));
  EXPECT_EQ(posted().size(), posts);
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

}  // namespace
}  // namespace vantrel::game::host_reports
