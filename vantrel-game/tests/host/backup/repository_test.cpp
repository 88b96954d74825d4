// The backup job's steps on its repository, against a real restic REST server: credentials
// that are not active yet, a repository out of reach, made or unlocked, a cancel during its
// check, and the service's address in any letter case.
#include "game/host/backup/repository.hpp"

#include <gtest/gtest.h>

#include "support/backup_run_fixture.hpp"

namespace vantrel::game::host_reports {
namespace {

using namespace backup_run;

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

// Unlocking is for locks that runs cut short left behind; a repository the job has just
// made has had no runs. (The snapshot is then listed, to hold what restic read against the
// world looked at.)
TEST_F(BackupWorld, OnlyARepositoryThatWasThereBeforeIsUnlocked) {
  make_fabric_folder(dir / "server");
  fs::create_directories(dir / "bin");
  test::write_executable(dir / "bin" / "restic", kScriptedRestic);
  const std::pair<const char*, const char*> cases[] = {{"fresh", "cat\ninit\nbackup\nls\n"},
                                                       {"plain", "cat\nunlock\nbackup\nls\n"}};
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
