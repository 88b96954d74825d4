// A backup asked for now: the checks the host makes at once, and the pre-check thread
// against a real restic REST server and a local stand-in of the product's web service.
#include "game/host/backup/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "game/host/reports/timing.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/planted_entry.hpp"
#include "support/planted_fifo.hpp"
#include "support/rest_relay.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/scoped_report_timing.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;
using host::BackupRefusal;
using test::FixtureReply;
using test::FixtureRequest;

constexpr std::string_view kMaintained = "This server is being backed up or maintained. Try again in a few minutes.";

class BackupNow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder() / "world");
    test::write_file(folder() / "world" / "level.dat", "level");
    set_credentials(ApiCredentials{service.url(""), "device-token", std::nullopt});
    std::lock_guard guard(reports.device_id->lock);
    reports.device_id->value = "D";
  }
  void TearDown() override {
    EXPECT_TRUE(test::eventually([&] { return !report_state_has_jobs(reports); }));
    EXPECT_TRUE(test::eventually([&] { return reports.jobs_in_flight->load() == 0; }));
  }

  [[nodiscard]] fs::path folder() const { return dir / "server"; }

  void set_credentials(std::optional<ApiCredentials> credentials) {
    std::lock_guard guard(reports.credentials->lock);
    reports.credentials->value = std::move(credentials);
  }

  host_backup::BackupSettings settings() {
    host_backup::BackupSettings made;
    made.config.repo = server.repository("r1");
    made.config.restic_password = std::string(test::test_repository_password);
    made.restic_path = "restic";
    made.working_dir = folder().string();
    made.cache_dir = (dir / "cache").string();
    return made;
  }

  // Asks for the backup and waits for its one answer; then for the backup, if one
  // started, to end, and for its report to have been sent.
  BackupAnswer ask(const host_backup::BackupSettings& made, const std::string& server_id = "s1") {
    auto answers = std::make_shared<std::pair<std::mutex, std::vector<BackupAnswer>>>();
    handle_backup_now(
        reports, server_id, made,
        [answers](BackupAnswer answer) {
          std::lock_guard guard(answers->first);
          answers->second.push_back(std::move(answer));
        },
        [](Value) {});
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard guard(answers->first);
      return !answers->second.empty();
    }));
    EXPECT_TRUE(test::eventually([&] { return !report_state_has_jobs(reports); }, 60s));
    EXPECT_TRUE(test::eventually([&] { return reports.jobs_in_flight->load() == 0; }));
    std::lock_guard guard(answers->first);
    EXPECT_EQ(answers->second.size(), 1u);
    return answers->second.empty() ? BackupAnswer{} : answers->second.front();
  }

  // `path_id` as it appears in the request path.
  void lease_answers(int status, std::string body, const std::string& path_id = "s1") {
    service.route("/api/server/" + path_id + "/backup-state/", [status, body](const FixtureRequest& request) {
      if (request.body != R"({"operation":"backup","state":"started"})") return FixtureReply::text(201, "");
      return FixtureReply::text(status, body);
    });
  }

  // Put back last, once every member below is gone.
  test::ScopedReportTiming timing{test::quick_report_timing()};
  test::TempDir dir;
  test::HttpFixture service;
  test::RestServer server;
  HostReports reports;
};

BackupAnswer backup_refused(BackupRefusal reason, std::string_view sentence) {
  return std::pair{reason, std::string(sentence)};
}

TEST_F(BackupNow, WhatTheHostKnowsRefusesAtOnce) {
  auto read_only = settings();
  read_only.config.role = "ro";
  EXPECT_EQ(ask(read_only),
            backup_refused(BackupRefusal::read_only, "Your plan doesn't include new backups for this server."));
  read_only.config.role = "RW";
  EXPECT_EQ(ask(read_only),
            backup_refused(BackupRefusal::read_only, "Your plan doesn't include new backups for this server."));

  auto empty = settings();
  empty.working_dir = (dir / "empty").string();
  EXPECT_EQ(ask(empty), backup_refused(BackupRefusal::no_world, "There's no world on this computer to back up."));

  // restic would refuse it: the person hears why, not a guess at the network.
  auto plain_http = settings();
  plain_http.config.repo = "rest:http://127.0.0.1:1/r1/";
  EXPECT_EQ(ask(plain_http),
            backup_refused(BackupRefusal::unavailable, "The backup repository's address is not one Vantrel uses."));

  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value["s1"] = new_cancel_flag();
  }
  handle_backup_now(
      reports, "s1", settings(),
      [](BackupAnswer answer) {
        EXPECT_EQ(answer, backup_refused(BackupRefusal::in_progress, "This server is already being backed up."));
      },
      [](Value) {});
  {
    std::lock_guard guard(reports.running_backups->lock);
    reports.running_backups->value.clear();
  }

  set_credentials(std::nullopt);
  EXPECT_EQ(ask(settings()),
            backup_refused(BackupRefusal::unavailable,
                           "The host has no Vantrel credentials yet. Sign in to Vantrel Desktop, then try again."));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(BackupNow, TheLeaseAnswerDecides) {
  struct Case {
    int status;
    std::string body;
    BackupAnswer answer;
  };
  const Case cases[] = {
      {409, R"({"code":"server_running"})",
       backup_refused(BackupRefusal::running, "Stop the server before backing it up.")},
      {403, R"({"code":"not_last_host"})",
       backup_refused(BackupRefusal::not_last_host,
                      "This server last ran on another computer. Back it up from there.")},
      {403, "not json", backup_refused(BackupRefusal::in_progress, kMaintained)},
      {409, R"({"code":"other"})", backup_refused(BackupRefusal::in_progress, kMaintained)},
      {500, R"({"code":"server_running"})",
       backup_refused(BackupRefusal::unavailable, "Couldn't reach Vantrel. Check your connection and try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    lease_answers(c.status, c.body);
    EXPECT_EQ(ask(settings()), c.answer);
  }
  // Nothing listening.
  set_credentials(ApiCredentials{"http://127.0.0.1:1", "device-token", std::nullopt});
  EXPECT_EQ(ask(settings()),
            backup_refused(BackupRefusal::unavailable, "Couldn't reach Vantrel. Check your connection and try again."));
  // No device token: nothing sent.
  set_credentials(ApiCredentials{service.url(""), std::nullopt, "user-token"});
  const auto before = service.requests().size();
  EXPECT_EQ(ask(settings()),
            backup_refused(BackupRefusal::unavailable, "Couldn't reach Vantrel. Check your connection and try again."));
  EXPECT_EQ(service.requests().size(), before);
  // No repository yet: no snapshot test, and nothing registered is left behind.
  EXPECT_FALSE(report_state_has_jobs(reports));
}

TEST_F(BackupNow, AGrantedOrMissingLeaseStartsTheBackup) {
  lease_answers(400, "no leases here", "s%202");
  const auto text = test::capture_stderr([&] { EXPECT_EQ(ask(settings(), "s 2"), std::nullopt); });
  EXPECT_NE(text.find("] This API can't take a lease for s 2's backup; backing up without one.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] Backed up s 2.\n"), std::string::npos) << text;
  const auto seen = service.requests_to("/api/server/s%202/backup-state/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"operation":"backup","state":"started"})");
  EXPECT_EQ(Value::parse(seen[1].body)["state"], "complete");
}

TEST_F(BackupNow, ANewerWorldFromAnotherComputerMustBeBroughtOverFirst) {
  lease_answers(201, "");
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  test::restic_init_repository(config);
  const std::string other = test::restic_backup_folder(config, folder(), {"--host", "other"});
  EXPECT_EQ(ask(settings()),
            backup_refused(BackupRefusal::not_latest,
                           "Another computer saved a newer world. Start the server here first to bring it over."));
  EXPECT_TRUE(service.requests().empty());

  // A marker of another device counts as none; this device's marker naming it lets it go.
  test::write_file(folder() / ".vantrel-restore.json", Value{{"deviceId", "E"}, {"snapshotId", other}}.dump());
  EXPECT_EQ(ask(settings()).value().first, BackupRefusal::not_latest);
  test::write_file(folder() / ".vantrel-restore.json", Value{{"deviceId", "D"}, {"snapshotId", other}}.dump());
  EXPECT_EQ(ask(settings()), std::nullopt);
}

// The game writes the folder, so it can put a pipe where the marker of a restore is read:
// it counts as no marker, at once.
TEST_F(BackupNow, APipeAtTheRestoreMarkerCountsAsNoMarker) {
  test::PlantedFifo marker(folder() / ".vantrel-restore.json");
  std::optional<std::string> read = "not read";
  EXPECT_TRUE(marker.ends_by_itself([&] { read = read_restore_marker(folder().string(), "D"); }));
  EXPECT_EQ(read, std::nullopt);
}

// A link at the marker's name is no marker, even when the file it leads to is one of this
// device naming a snapshot: the restore renames its marker into place, and only that is read.
TEST_F(BackupNow, ALinkAtTheRestoreMarkerCountsAsNoMarker) {
  test::OutsideFile outside(dir / "outside", Value{{"deviceId", "D"}, {"snapshotId", "0123abcd"}}.dump());
  fs::create_symlink(outside.path(), folder() / ".vantrel-restore.json");
  EXPECT_EQ(read_restore_marker(folder().string(), "D"), std::nullopt);
  EXPECT_TRUE(outside.unchanged());
}

TEST_F(BackupNow, AGameThatKeepsItsWorldInItsSavePathsIsBackedUp) {
  lease_answers(201, "");
  auto saved = settings();
  const fs::path folder = dir / "palworld";
  saved.working_dir = folder.string();
  fs::create_directories(folder / "Pal" / "Saved" / "0");
  test::write_file(folder / "Pal" / "Saved" / "0" / "Level.sav", "level");
  // As the runner records it at each start.
  test::write_file(folder / ".vantrel-saves.json", R"({"paths":["Pal/Saved/0"]})");

  EXPECT_EQ(ask(saved), std::nullopt);
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  const auto listed = test::restic_or_throw(config, {"ls", "--json", "latest"}).stdout_text;
  EXPECT_NE(listed.find("/Pal/Saved/0/Level.sav\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("/.vantrel-saves.json\""), std::string::npos) << listed;
}

// A cancel while the lease is asked for gives the lease back: the host's own, for a start
// of the server, as a server that runs; the person's own as a cancel, as once the backup
// runs (before, it too was told "Stop the server before backing it up.").
TEST_F(BackupNow, ACancelDuringTheLeaseGivesTheLeaseBack) {
  struct Case {
    std::string name;
    std::function<void(const HostReports&, const std::string&)> cancel;
    BackupAnswer answer;
    std::vector<std::string> events;
    std::string given_back;
  };
  const Case cases[] = {
      {"a start of the server",
       cancel_backup,
       backup_refused(BackupRefusal::running, "Stop the server before backing it up."),
       {},
       R"({"error":"Stop the server before backing it up.","operation":"backup","state":"failed"})"},
      {"the person's cancel",
       cancel_backup_asked,
       std::nullopt,
       {"backup-progress cancelled"},
       R"({"error":"The backup was cancelled.","operation":"backup","state":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpFixture fresh;
    set_credentials(ApiCredentials{fresh.url(""), "device-token", std::nullopt});
    fresh.route("/api/server/s1/backup-state/", [&](const FixtureRequest& request) {
      if (request.body == R"({"operation":"backup","state":"started"})") c.cancel(reports, "s1");
      return FixtureReply::text(201, "");
    });
    std::vector<std::string> events;
    auto answers = std::make_shared<std::pair<std::mutex, std::vector<BackupAnswer>>>();
    handle_backup_now(
        reports, "s1", settings(),
        [answers](BackupAnswer answer) {
          std::lock_guard guard(answers->first);
          answers->second.push_back(std::move(answer));
        },
        [&events, answers](Value event) {
          std::lock_guard guard(answers->first);
          std::string kind = event["event"];
          if (event.contains("phase")) kind += " " + event["phase"].get<std::string>();
          events.push_back(std::move(kind));
        });
    ASSERT_TRUE(test::eventually([&] { return !report_state_has_jobs(reports); }, 60s));
    // The failed state goes out after the backup's end.
    ASSERT_TRUE(test::eventually([&] { return reports.jobs_in_flight->load() == 0; }));
    {
      std::lock_guard guard(answers->first);
      EXPECT_EQ(answers->second, std::vector<BackupAnswer>{c.answer});
      EXPECT_EQ(events, c.events);
    }
    const auto seen = fresh.requests_to("/api/server/s1/backup-state/");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, c.given_back);
  }
}

// The answer does not wait on a repository that cannot be used right now: the look for a
// newer world is skipped, as for any failure, and the backup itself waits for it, telling
// why. Here the repository refuses every request until the answer has come.
TEST_F(BackupNow, ARepositoryThatCannotBeUsedRightNowIsNotWaitedForBeforeTheAnswer) {
  lease_answers(201, "");
  test::restic_init_repository(test::rest_restic_config(server, "r1", dir / "cache"));
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  test::RestRelay relay(server, [refusing](const test::RelayedRequest&) -> std::optional<int> {
    if (refusing->load()) return 503;
    return std::nullopt;
  });
  auto made = settings();
  made.config.repo = relay.repository("r1");
  auto answers = std::make_shared<std::pair<std::mutex, std::vector<BackupAnswer>>>();
  std::vector<Value> events;
  auto events_lock = std::make_shared<std::mutex>();
  handle_backup_now(
      reports, "s1", made,
      [answers](BackupAnswer answer) {
        std::lock_guard guard(answers->first);
        answers->second.push_back(std::move(answer));
      },
      [&events, events_lock](Value event) {
        std::lock_guard guard(*events_lock);
        events.push_back(std::move(event));
      });
  const bool answered = test::eventually([&] {
    std::lock_guard guard(answers->first);
    return !answers->second.empty();
  });
  const auto refused = relay.answered();
  refusing->store(false);
  ASSERT_TRUE(answered) << "no answer while the repository refused every request";
  EXPECT_GT(refused, 0u);
  {
    std::lock_guard guard(answers->first);
    EXPECT_EQ(answers->second, std::vector<BackupAnswer>{std::nullopt});
  }
  ASSERT_TRUE(test::eventually([&] { return !report_state_has_jobs(reports); }, 60s));
  // Its report follows its end.
  ASSERT_TRUE(test::eventually([&] { return reports.jobs_in_flight->load() == 0; }));
  const auto seen = service.requests_to("/api/server/s1/backup-state/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Value::parse(seen[1].body)["state"], "complete");
}

}  // namespace
}  // namespace vantrel::game::host_reports
