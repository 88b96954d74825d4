// Backups through a real host: `backup-now` answered over host.sock, and the automatic
// backup after a demo server's stop, against a real restic REST server and a local
// stand-in of the product's web service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game/host/reports/job_thread.hpp"
#include "supervisor/restic/restore_journal.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/planted_journal.hpp"
#include "support/process_limits.hpp"
#include "support/rest_relay.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/server_job_harness.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

constexpr std::string_view kUnavailableSentence = "Couldn't reach Vantrel. Check your connection and try again.";
constexpr std::string_view kNoCredentialsSentence =
    "The host has no Vantrel credentials yet. Sign in to Vantrel Desktop, then try again.";

// A host with an observer connected, a REST server for its repositories and the web
// service's stand-in.
struct BackupHost {
  test::TempDir dir;
  test::RestServer rest;
  test::HttpFixture service;
  std::optional<test::HostProcess> process;
  std::optional<test::HostClient> client;
  std::map<std::string, Value> answers;  // `backup-now` answers by their reqId's text

  using HostEnv = std::map<std::string, std::optional<std::string>>;

  explicit BackupHost(HostEnv env = {}) {
    process = test::HostProcess::start(dir / "h", {}, std::move(env));
    EXPECT_TRUE(process->wait_listening());
    client = test::HostClient::connect(dir / "h" / "host.sock");
    client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
    EXPECT_TRUE(client->event_of("ready"));
  }

  // The next host in the same folder, once this one has ended, told the credentials of a
  // service at `api` with this device's id.
  void start_the_next_host(const test::HttpFixture& api) {
    client.reset();
    process = test::HostProcess::start(dir / "h");
    ASSERT_TRUE(process->wait_listening());
    client = test::HostClient::connect(dir / "h" / "host.sock");
    ASSERT_TRUE(client);
    client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
    ASSERT_TRUE(client->event_of("ready"));
    client->send(
        Value{{"cmd", "credentials"}, {"apiUrl", api.url("")}, {"deviceToken", "device-token"}, {"deviceId", "D"}});
  }

  // The next host, with `back` as the service, which takes every report: it sends the one
  // report of s1's work that the first host kept, given in `body`. `first_lines`, what the
  // first host said, tell why when it does not.
  void the_next_host_reports_the_kept_end(test::HttpFixture& back, const std::vector<std::string>& first_lines,
                                          Value& body) {
    back.route("/api/server/s1/backup-state/", [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
    ASSERT_NO_FATAL_FAILURE(start_the_next_host(back));
    ASSERT_TRUE(process->line_with("Reported s1's backup, kept since an earlier run of the host."))
        << ::testing::PrintToString(first_lines);
    const auto seen = back.requests_to("/api/server/s1/backup-state/");
    ASSERT_EQ(seen.size(), 1u);
    body = Value::parse(seen[0].body);
  }

  void send_credentials(bool with_device_id) {
    Value credentials{{"cmd", "credentials"}, {"apiUrl", service.url("")}, {"deviceToken", "device-token"}};
    if (with_device_id) credentials["deviceId"] = "D";
    client->send(credentials);
  }

  // A folder holding a level world, made once per name.
  fs::path world_folder(const std::string& name) {
    const auto folder = dir / name;
    fs::create_directories(folder / "world");
    test::write_file(folder / "world" / "level.dat", "level " + name);
    return folder;
  }

  [[nodiscard]] Value backup_settings(const std::string& repository, std::optional<std::string> role = {}) const {
    Value config{{"repo", rest.repository(repository)}, {"restic_password", test::test_repository_password}};
    if (role) config["role"] = *role;
    return Value{{"config", config}, {"resticPath", "restic"}, {"cacheDir", (dir / "cache").string()}};
  }

  void lease_answers(const std::string& server_id, int status, std::string body) {
    service.route("/api/server/" + server_id + "/backup-state/", [status, body](const FixtureRequest& request) {
      if (request.body != R"({"operation":"backup","state":"started"})") return FixtureReply::text(201, "");
      return FixtureReply::text(status, body);
    });
  }

  void ask(const std::string& server_id, const Value& req_id, const fs::path& folder, const Value& backup) {
    client->send(Value{{"cmd", "backup-now"},
                       {"serverId", server_id},
                       {"reqId", req_id},
                       {"workingDir", folder.string()},
                       {"backup", backup}});
  }

  // The answer to the request with this reqId; answers to others are kept for later.
  std::optional<Value> answer_to(const Value& req_id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answers.contains(req_id.dump())) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto event = client->event_of("backup-now", left);
      if (!event) return std::nullopt;
      const auto key = event->contains("reqId") ? (*event)["reqId"].dump() : std::string("absent");
      EXPECT_FALSE(answers.contains(key)) << "a second answer: " << event->dump();
      answers.emplace(key, std::move(*event));
    }
    return answers.at(req_id.dump());
  }
};

Value backup_now_refused(const std::string& server_id, const Value& req_id, std::string_view reason,
                         std::string_view message) {
  return Value{{"event", "backup-now"}, {"serverId", server_id},         {"reqId", req_id},
               {"started", false},      {"reason", std::string(reason)}, {"message", std::string(message)}};
}

TEST(HostBackupNow, EachRefusalIsOneAnswerToTheClientThatAsked) {
  BackupHost host;
  const auto world = host.world_folder("server");
  const auto empty = host.dir / "empty";
  fs::create_directories(empty);

  // Nothing known yet about this computer or the web service, then credentials without the
  // device's id: the host has nothing to ask the web service with.
  host.ask("s1", "before", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("before"), backup_now_refused("s1", "before", "unavailable", kNoCredentialsSentence));
  host.send_credentials(false);
  host.ask("s1", "no-device", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("no-device"), backup_now_refused("s1", "no-device", "unavailable", kNoCredentialsSentence));

  host.send_credentials(true);
  host.lease_answers("running", 409, R"({"code":"server_running"})");
  host.lease_answers("elsewhere", 403, R"({"code":"not_last_host"})");
  host.lease_answers("busy", 403, "not json");
  host.lease_answers("broken", 500, R"({"code":"server_running"})");
  host.lease_answers("newer", 201, "");

  // A repository whose newest snapshot another computer made.
  const auto config = test::rest_restic_config(host.rest, "r-other", host.dir / "cache-other");
  test::restic_init_repository(config);
  (void)test::restic_backup_folder(config, host.world_folder("other-computer"), {"--host", "other"});

  struct Case {
    std::string server_id;
    Value req_id;
    fs::path folder;
    Value backup;
    std::string reason;
    std::string message;
  };
  const std::string read_only = "Your plan doesn't include new backups for this server.";
  Value plain_http = host.backup_settings("r1");
  plain_http["config"]["repo"] = fmt::format("rest:http://127.0.0.1:{}/r1/", host.rest.port());
  const Case cases[] = {
      {"s1", 3, world, plain_http, "unavailable", "The backup repository's address is not one Vantrel uses."},
      {"s1", 1, world, host.backup_settings("r1", "ro"), "read-only", read_only},
      {"s1", 2, world, host.backup_settings("r1", "RW"), "read-only", read_only},
      {"s1", nullptr, empty, host.backup_settings("r1"), "no-world", "There's no world on this computer to back up."},
      {"running", "r", world, host.backup_settings("r-running"), "running", "Stop the server before backing it up."},
      {"elsewhere", "e", world, host.backup_settings("r-elsewhere"), "not-last-host",
       "This server last ran on another computer. Back it up from there."},
      {"busy", "b", world, host.backup_settings("r-busy"), "in-progress",
       "This server is being backed up or maintained. Try again in a few minutes."},
      {"broken", "x", world, host.backup_settings("r-broken"), "unavailable", std::string(kUnavailableSentence)},
      {"newer", "n", world, host.backup_settings("r-other"), "not-latest",
       "Another computer saved a newer world. Start the server here first to bring it over."},
  };
  for (const auto& c : cases) host.ask(c.server_id, c.req_id, c.folder, c.backup);
  for (const auto& c : cases) {
    EXPECT_EQ(host.answer_to(c.req_id), backup_now_refused(c.server_id, c.req_id, c.reason, c.message));
  }
  // Refused before the lease: nothing was asked of the web service.
  EXPECT_TRUE(host.service.requests_to("/api/server/s1/backup-state/").empty());
  EXPECT_TRUE(host.service.requests_to("/api/server/newer/backup-state/").empty());
}

TEST(HostBackupNow, ASecondRequestWhileTheFirstRunsIsRefused) {
  BackupHost host;
  host.send_credentials(true);
  host.lease_answers("s1", 201, "");
  const auto world = host.world_folder("server");
  host.ask("s1", "first", world, host.backup_settings("r1"));
  host.ask("s1", "second", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("second"),
            backup_now_refused("s1", "second", "in-progress", "This server is already being backed up."));
  EXPECT_EQ(host.answer_to("first"),
            (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "first"}, {"started", true}}));
  ASSERT_TRUE(host.process->line_with("Backed up s1."));
  // The one backup that ran: its lease, then its outcome.
  ASSERT_TRUE(test::eventually([&] { return host.service.requests_to("/api/server/s1/backup-state/").size() >= 2; }));
  const auto seen = host.service.requests_to("/api/server/s1/backup-state/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"operation":"backup","state":"started"})");
  EXPECT_EQ(Value::parse(seen[1].body)["state"], "complete");
}

TEST(HostAutomaticBackup, OnlyAWritableWorldOfAKnownComputerIsBackedUpAtTheStop) {
  BackupHost host;
  testing::install_fixture_runtime(host.dir / "runtime", "fixture");
  struct Case {
    std::string server_id;
    bool device_id;
    bool world;
    std::optional<std::string> role;
    bool backed_up;
  };
  const Case cases[] = {
      {"ro", true, true, "ro", false},
      {"bare", true, false, std::nullopt, false},
      {"nodevice", false, true, std::nullopt, false},
      {"rw", true, true, "rw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_id);
    host.send_credentials(c.device_id);
    host.service.route("/api/server/" + c.server_id + "/state/",
                       [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
    host.service.route("/api/server/" + c.server_id + "/backup-state/",
                       [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
    fs::path folder = host.dir / c.server_id;
    if (c.world) {
      folder = host.world_folder(c.server_id);
    } else {
      fs::create_directories(folder);
    }
    testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.args = {"--ready-line", "Server ready"};
    host.client->send(Value{{"cmd", "start"},
                            {"serverId", c.server_id},
                            {"descriptor", testing::fixture_game_descriptor(game)},
                            {"serverDir", folder.string()},
                            {"workingDir", folder.string()},
                            {"runtimeRoot", (host.dir / "runtime").string()},
                            {"serverName", "Test"},
                            {"licenceAccepted", true},
                            {"runtimeFetched", true},
                            {"secrets", {{"adminPassword", "open-sesame"}}},
                            {"backup", host.backup_settings("r-" + c.server_id, c.role)}});
    ASSERT_TRUE(host.client->event_of("server-started", 60s));
    host.client->send(Value{{"cmd", "stop"}, {"serverId", c.server_id}});
    ASSERT_TRUE(host.client->event_of("server-stopped", 60s));
    ASSERT_TRUE(host.process->line_with("Reported " + c.server_id + " stopped to the API."));

    // The stop's report says whether a backup follows; it is decided with the backup.
    const auto reports = host.service.requests_to("/api/server/" + c.server_id + "/state/");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().body,
              c.backed_up ? R"({"backup_in_progress":true,"status":"stopped"})" : R"({"status":"stopped"})");
    if (c.backed_up) {
      ASSERT_TRUE(host.process->line_with("Backed up " + c.server_id + "."));
      ASSERT_TRUE(test::eventually(
          [&] { return !host.service.requests_to("/api/server/" + c.server_id + "/backup-state/").empty(); }));
      const auto backups = host.service.requests_to("/api/server/" + c.server_id + "/backup-state/");
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(Value::parse(backups[0].body)["state"], "complete");
    } else {
      EXPECT_TRUE(host.service.requests_to("/api/server/" + c.server_id + "/backup-state/").empty());
      EXPECT_FALSE(fs::exists(host.rest.data_dir() / ("r-" + c.server_id)));
    }
  }
  // By now a backup begun at any earlier stop would have left its repository.
  for (const char* server_id : {"ro", "bare", "nodevice"}) {
    EXPECT_FALSE(fs::exists(host.rest.data_dir() / (std::string("r-") + server_id))) << server_id;
    EXPECT_TRUE(host.service.requests_to("/api/server/" + std::string(server_id) + "/backup-state/").empty());
  }
  for (const auto& line : host.process->lines()) {
    EXPECT_EQ(line.find("Backing up ro."), std::string::npos) << line;
    EXPECT_EQ(line.find("Backing up bare."), std::string::npos) << line;
    EXPECT_EQ(line.find("Backing up nodevice."), std::string::npos) << line;
  }
}

TEST(HostBackupNow, ABackupWhoseThreadCannotStartFailsAndGivesItsLeaseBack) {
  auto limit = test::TaskLimit::make();
  if (!limit) GTEST_SKIP() << "needs a task limit: " << limit.error();
  BackupHost host;
  host.send_credentials(true);
  ASSERT_NO_FATAL_FAILURE(limit->add(host.process->pid()));
  // Once the pre-check thread has the lease, no new task can start: the backup's own
  // thread is refused.
  host.service.route("/api/server/s1/backup-state/", [&limit](const FixtureRequest& request) {
    if (request.body == R"({"operation":"backup","state":"started"})") limit->limit_to(0);
    return FixtureReply::text(201, "");
  });
  host.ask("s1", "b", host.world_folder("server"), host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("b"),
            (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "b"}, {"started", true}}));
  EXPECT_EQ(host.client->event_of("backup-progress"), (Value{{"event", "backup-progress"},
                                                             {"serverId", "s1"},
                                                             {"manual", true},
                                                             {"phase", "failed"},
                                                             {"error", host_reports::kWorkNotStarted}}));
  EXPECT_TRUE(host.process->line_with("] The host could not start s1's backup: Resource temporarily unavailable"));
  ASSERT_TRUE(test::eventually([&] { return host.service.requests_to("/api/server/s1/backup-state/").size() >= 2; }));
  const auto seen = host.service.requests_to("/api/server/s1/backup-state/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Value::parse(seen[1].body)["state"], "failed");
  // The backup's entry goes just after the service hears of the failure.
  EXPECT_TRUE(test::eventually([&] {
    const auto status = host.client->status();
    return status && (*status)["backups"] == Value::array();
  }));
  EXPECT_FALSE(fs::exists(host.rest.data_dir() / "r1"));
}

TEST(HostJobThreads, EachJobThatCannotStartFailsAloneAndTheHostRunsOn) {
  auto limit = test::TaskLimit::make();
  if (!limit) GTEST_SKIP() << "needs a task limit: " << limit.error();
  BackupHost host;
  // A stored crash report, sent once the host knows where to.
  test::write_file(host.dir / "h" / "crashes" / "app-errors" / "panic-1700000000.txt", "boom (at src/a:7)");
  host.lease_answers("s1", 201, "");
  const auto world = host.world_folder("server");
  const auto restore_request = [&](std::string_view req_id) {
    return Value{{"cmd", "restore"},
                 {"serverId", "s2"},
                 {"reqId", req_id},
                 {"workingDir", world.string()},
                 {"backup", host.backup_settings("r-none")},
                 {"restore", true}};
  };
  // The host's threads and every task it starts from now on count against the limit,
  // which is below what it has: each new thread is refused.
  ASSERT_NO_FATAL_FAILURE(limit->add(host.process->pid()));
  ASSERT_NO_FATAL_FAILURE(limit->limit_to(0));

  host.send_credentials(true);
  EXPECT_TRUE(host.process->line_with(
      "] The host could not start the sending of stored crash reports: Resource temporarily unavailable"));
  host.ask("s1", "b1", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("b1"), backup_now_refused("s1", "b1", "unavailable", host_reports::kWorkNotStarted));
  host.client->send(restore_request("r1"));
  EXPECT_EQ(host.client->event_of("error"), (Value{{"event", "error"},
                                                   {"serverId", "s2"},
                                                   {"code", "restore_failed"},
                                                   {"message", host_reports::kWorkNotStarted},
                                                   {"reqId", "r1"}}));
  EXPECT_EQ(host.client->status().value()["backups"], Value::array());

  // Nothing of that work is left half done: with threads again, each goes ahead.
  ASSERT_NO_FATAL_FAILURE(limit->limit_to(std::nullopt));
  host.send_credentials(true);
  EXPECT_TRUE(test::eventually([&] { return !host.service.requests_to("/api/app-error/").empty(); }));
  host.ask("s1", "b2", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("b2"),
            (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "b2"}, {"started", true}}));
  EXPECT_TRUE(host.process->line_with("Backed up s1."));
  // Not refused as a restore still in progress.
  host.client->send(restore_request("r2"));
  std::optional<Value> restored;
  while ((restored = host.client->next_event(60s))) {
    if (restored->value("reqId", Value()) == "r2") break;
  }
  // An empty repository has nothing to put back.
  EXPECT_EQ(restored, (Value{{"event", "restored"}, {"serverId", "s2"}, {"reqId", "r2"}}));
}

// A folder in which a restore was interrupted: a backup asked for now puts it right first
// and tells so in its events, as a start does; a journal it cannot act on keeps the
// folder from being backed up, with a sentence that says so and what the person can do.
TEST(HostBackupNow, AnInterruptedRestoreIsPutRightFirstAndToldInTheBackupsEvents) {
  BackupHost host;
  host.send_credentials(true);
  const auto sentence = [](const fs::path& folder) {
    return "This server was not backed up: a restore of its world was interrupted and what it left could not be "
           "put right, so the folder may hold part of each world. Check the world in " +
           folder.string() + ", then move .vantrel-restore-journal.json out of that folder to use the folder as it is.";
  };
  struct Case {
    std::string server_id;
    std::function<void(const fs::path&)> interrupted;  // leaves the journal in a folder with a live world
    bool backed_up;
  };
  const Case cases[] = {
      {"undone",
       [](const fs::path& folder) {
         // Stopped with the restored world in place and the old one still aside.
         test::write_file(folder / "world" / "level.dat", "restored");
         fs::create_directories(folder / "world.vantrel-replaced");
         test::write_file(folder / "world.vantrel-replaced" / "level.dat", "before the restore");
         supervisor::restic::RestoreJournal journal;
         journal.units = {{"world", "world.vantrel-restoring", "world.vantrel-replaced",
                           supervisor::restic::file_identity(folder / "world"),
                           supervisor::restic::file_identity(folder / "world.vantrel-replaced")}};
         ASSERT_TRUE(supervisor::restic::write_restore_journal(folder, journal));
       },
       true},
      {"unusable", [](const fs::path& folder) { test::plant_sealed_journal(folder, "{"); }, false},
      {"unidentified",
       [](const fs::path& folder) {
         test::plant_sealed_journal(
             folder, R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring"}]})");
       },
       false},
      {"unsealed",
       [](const fs::path& folder) {
         test::write_file(folder / ".vantrel-restore-journal.json", R"({"state":"complete","units":[]})");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_id);
    host.lease_answers(c.server_id, 201, "");
    const auto folder = host.world_folder(c.server_id);
    c.interrupted(folder);
    const auto before = test::tree_snapshot(folder);
    host.ask(c.server_id, "b", folder, host.backup_settings("r-" + c.server_id));

    std::vector<std::string> lines;
    std::optional<Value> end;
    while (!end) {
      auto event = host.client->next_event(120s);
      ASSERT_TRUE(event) << ::testing::PrintToString(lines);
      if (event->value("serverId", "") != c.server_id) continue;
      const std::string kind = (*event)["event"];
      if (kind == "server-log") lines.push_back((*event)["line"]);
      const std::string phase = event->value("phase", "");
      if (kind == "backup-progress" && (phase == "complete" || phase == "failed")) end = std::move(*event);
    }
    if (c.backed_up) {
      EXPECT_EQ((*end)["phase"], "complete") << end->dump();
      ASSERT_FALSE(lines.empty());
      // The first line of the backup, before it begins to back up.
      EXPECT_EQ(lines.front(),
                "[Backup] A restore that was interrupted has been undone: the world is as it was before it.")
          << ::testing::PrintToString(lines);
      EXPECT_EQ(test::read_file(folder / "world" / "level.dat"), "before the restore");
      EXPECT_FALSE(fs::exists(folder / ".vantrel-restore-journal.json"));
    } else {
      EXPECT_EQ(*end, (Value{{"event", "backup-progress"},
                             {"serverId", c.server_id},
                             {"manual", true},
                             {"phase", "failed"},
                             {"error", sentence(folder)}}));
      // Untouched, but for the lock the backup held on it.
      auto after = test::tree_snapshot(folder);
      after.erase(".vantrel-server.lock");
      EXPECT_EQ(after, before);
      EXPECT_FALSE(fs::exists(host.rest.data_dir() / ("r-" + c.server_id)));
    }
  }
}

// Holds restic's requests whose target holds `held` (every request, when empty: a
// repository that completes TLS and never answers) until let go.
struct HeldRequests {
  explicit HeldRequests(std::string part) : held(std::move(part)) {}

  const std::string held;
  // Requests are held only from when this is set on.
  std::atomic<bool> armed{true};
  std::mutex lock;  // guards the two members below
  std::condition_variable changed;
  bool holding = true;
  bool asked = false;

  test::RelayRule rule() {
    return [this](const test::RelayedRequest& request) -> std::optional<int> {
      if (!armed.load() || request.target.find(held) == std::string::npos) return std::nullopt;
      std::unique_lock guard(lock);
      asked = true;
      changed.notify_all();
      changed.wait(guard, [this] { return !holding; });
      return std::nullopt;
    };
  }
  bool wait_asked() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, test::long_wait, [this] { return asked; });
  }
  void let_go() {
    std::lock_guard guard(lock);
    holding = false;
    changed.notify_all();
  }
};

TEST(HostBackupNow, ABackupAskedForWhileTheWorldIsBeingRestoredSaysSo) {
  BackupHost host;
  host.send_credentials(true);
  const auto config = test::rest_restic_config(host.rest, "r1", host.dir / "cache-init");
  test::restic_init_repository(config);
  HeldRequests held("/snapshots/");
  test::RestRelay relay(host.rest, held.rule());
  // Let go before the relay is taken down, however the test ends.
  const std::unique_ptr<HeldRequests, void (*)(HeldRequests*)> release(&held, [](HeldRequests* h) { h->let_go(); });
  const auto world = host.world_folder("server");
  Value settings = host.backup_settings("r1");
  settings["config"]["repo"] = relay.repository("r1");
  host.client->send(Value{{"cmd", "restore"},
                          {"serverId", "s1"},
                          {"reqId", "r"},
                          {"workingDir", world.string()},
                          {"backup", settings},
                          {"restore", Value::object()}});
  // The restore job is asking the repository for its newest snapshot.
  ASSERT_TRUE(held.wait_asked());

  host.ask("s1", "b", world, settings);
  EXPECT_EQ(host.answer_to("b"),
            backup_now_refused("s1", "b", "running",
                               "This server's world is being restored from its backup. Back it up once the restore "
                               "has finished."));
  held.let_go();
  std::optional<Value> restored;
  while ((restored = host.client->next_event(60s))) {
    if (restored->value("reqId", Value()) == "r") break;
  }
  // An empty repository has nothing to put back.
  EXPECT_EQ(restored, (Value{{"event", "restored"}, {"serverId", "s1"}, {"reqId", "r"}}));
}

// A restore request that restores nothing is answered at once with why.
TEST(HostRestore, ARestoreThatRestoresNothingSaysWhy) {
  BackupHost host;
  host.client->send(Value{{"cmd", "restore"}, {"serverId", "s1"}, {"reqId", "r"}});
  std::optional<Value> restored;
  while ((restored = host.client->next_event(60s))) {
    if (restored->value("reqId", Value()) == "r") break;
  }
  EXPECT_EQ(restored, (Value{{"event", "restored"},
                             {"serverId", "s1"},
                             {"reqId", "r"},
                             {"skipped", true},
                             {"message",
                              "Nothing was restored: the request carries no backup settings that the host can read for "
                              "this server."}}));
}

// A repository the host cannot reach: a loopback port that nothing listens on, and the
// README's own example repository on a computer without a network. The request is answered
// at once, each of restic's retries reaches the client as progress with its sentence, and
// after the limit the backup fails with the sentence of where and why; restic has ended, and
// the next backup, of a repository the host can reach, goes through.
TEST(HostBackupNow, ARepositoryThatCannotBeReachedIsAnsweredToldAndGivenUp) {
  BackupHost host(BackupHost::HostEnv{{"VANTREL_HOST_BACKUP_RETRY_SECS", "2"}});
  host.send_credentials(true);
  host.lease_answers("s1", 201, "");
  const auto world = host.world_folder("server");
  const std::string refusing = fmt::format("127.0.0.1:{}", test::free_loopback_port());
  struct Case {
    std::string program;
    std::string repository;
    std::string host;
    std::string reason;
  };
  std::vector<Case> cases = {{"restic", "rest:https://" + refusing + "/r/", refusing, "connection refused"}};
  const auto offline = test::restic_without_network(host.dir.path());
  if (offline) {
    cases.push_back({offline->string(), "rest:https://backups.example/demo/", "backups.example", "no such host"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    Value settings = host.backup_settings("r1");
    settings["config"]["repo"] = c.repository;
    settings["resticPath"] = c.program;
    const Value req_id = c.host;
    host.ask("s1", req_id, world, settings);
    EXPECT_EQ(host.answer_to(req_id),
              (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", req_id}, {"started", true}}));

    std::optional<Value> told;
    std::optional<Value> failed;
    while (!failed) {
      auto event = host.client->next_event(120s);
      ASSERT_TRUE(event) << "the backup neither told why it waits nor ended";
      if (event->value("event", "") != "backup-progress") continue;
      if ((*event)["phase"] == "failed") {
        failed = std::move(event);
      } else if (event->contains("message") && !told) {
        told = std::move(event);
      }
    }
    ASSERT_TRUE(told) << "no progress told why the backup waits";
    EXPECT_TRUE((*told)["message"].get<std::string>().starts_with(
        fmt::format("The backup storage at {} cannot be reached yet: {}; trying again in ", c.host, c.reason)))
        << told->dump();
    EXPECT_EQ((*failed)["error"], fmt::format("The backup storage at {} could not be reached for 2 seconds: {}. Check "
                                              "this computer's internet connection and try again.",
                                              c.host, c.reason));
    EXPECT_TRUE(test::eventually([&] {
      const auto status = host.client->status();
      return status && (*status)["backups"] == Value::array();
    }));
  }

  host.ask("s1", "reachable", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("reachable"),
            (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "reachable"}, {"started", true}}));
  EXPECT_TRUE(host.process->line_with("Backed up s1."));
  if (!offline)
    GTEST_SKIP() << "This machine lets no test make a network namespace, so restic without a network "
                    "was not tried.";
}

// The host never exits while a backup runs; asked to stop, by a request or a signal, it
// says at once which backup it waits for and how long at most, and keeps that: the backup
// gives up on its repository within it, whether restic cannot connect to it at all, or a
// proxy near this computer takes restic's upload at once and passes it on at a kilobyte a
// second (restic alone would wait a quarter of an hour); the host exits then.
TEST(HostBackupNow, AStopDuringABackupSaysAtOnceWhatTheHostWaitsForAndKeepsIt) {
  struct Case {
    std::string name;
    bool by_signal;
    bool behind_proxy;  // else a port nothing listens on
    std::string limit;  // VANTREL_HOST_BACKUP_RETRY_SECS
  };
  const Case cases[] = {
      {"shutdown, repository refused", false, false, "10"},
      {"SIGTERM, repository refused", true, false, "10"},
      {"shutdown, behind a proxy that takes everything at once", false, true, "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupHost host(BackupHost::HostEnv{{"VANTREL_HOST_BACKUP_RETRY_SECS", c.limit}});
    host.send_credentials(true);
    host.lease_answers("s1", 201, "");
    const auto world = host.world_folder("server");
    {
      std::mt19937 bytes(23);
      std::ofstream region(world / "world" / "r.0.0.mca", std::ios::binary);
      for (int i = 0; i < 1'500'000; ++i) region.put(static_cast<char>(bytes()));
    }
    Value settings = host.backup_settings("r1");
    std::optional<test::TcpLink> proxy;
    std::string storage;
    if (c.behind_proxy) {
      test::restic_init_repository(test::rest_restic_config(host.rest, "r1", host.dir / "cache"));
      proxy.emplace(host.rest.port(), test::TcpLinkOptions{.upload_rate = 1'000, .absorb_upload = true});
      settings["config"]["repo"] = proxy->repository("r1");
      storage = fmt::format("127.0.0.1:{}", proxy->port());
    } else {
      storage = fmt::format("127.0.0.1:{}", test::free_loopback_port());
      settings["config"]["repo"] = "rest:https://" + storage + "/r/";
    }
    host.ask("s1", "b", world, settings);
    ASSERT_EQ(host.answer_to("b"),
              (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "b"}, {"started", true}}));
    if (c.behind_proxy) {
      // restic's upload is under way: the proxy holds far more than its requests before took.
      ASSERT_TRUE(test::eventually([&] { return proxy->taken() >= 200'000; }, 60s));
    } else {
      std::optional<Value> told;
      while (!told || !told->contains("message")) {
        told = host.client->event_of("backup-progress", 60s);
        ASSERT_TRUE(told);
        ASSERT_NE((*told)["phase"], "failed") << told->dump();
      }
    }

    const auto asked_at = std::chrono::steady_clock::now();
    if (c.by_signal) {
      ASSERT_EQ(::kill(host.process->pid(), SIGTERM), 0);
    } else {
      host.client->send(R"({"cmd":"shutdown"})");
    }
    std::optional<Value> waits;
    while (!waits) {
      auto event = host.client->next_event(60s);
      ASSERT_TRUE(event);
      ASSERT_FALSE(event->value("phase", "") == "failed") << "the backup ended before the host said it waits for it";
      if (event->value("event", "") == "server-log" && event->value("line", "").contains("The host stops")) {
        waits = std::move(event);
      }
    }
    EXPECT_EQ((*waits)["serverId"], "s1");
    const std::regex bounded(
        R"(\[Backup\] The host stops once this backup has ended, in (\d+) s at most: (its backup storage cannot be )"
        R"(reached, and the backup gives up on it before then|a backup still running then stops, and runs again the )"
        R"(next time the server stops)\.)");
    std::smatch within;
    const std::string line = (*waits)["line"];
    ASSERT_TRUE(std::regex_match(line, within, bounded)) << line;
    const auto named = std::chrono::seconds(std::stoi(within[1]));
    EXPECT_TRUE(host.process->line_with("Waiting for s1's backup to end before exiting, "));

    std::optional<Value> failed;
    while (!failed || (*failed)["phase"] != "failed") {
      failed = host.client->event_of("backup-progress", 60s);
      ASSERT_TRUE(failed);
    }
    // Kept: the backup has ended within the time named.
    EXPECT_LE(std::chrono::steady_clock::now() - asked_at, named);
    if (c.behind_proxy) {
      // What the proxy took at once may still be on its way for longer than the host's own
      // bound: the backup ends there, with the host's reason, unless it was given up on as
      // too slow first (never as a storage out of reach).
      const std::regex too_slow(
          fmt::format(R"(The backup storage at {} is too slow: restic waited on it for \d+ seconds, (long enough )"
                      R"(for the [\d,]+ bytes sent to it to have reached it at 10 kB a second|and it answered )"
                      R"((nothing|only [\d,]+ bytes?))\. Check this computer's internet connection and try again\.)",
                      std::regex_replace(storage, std::regex(R"(\.)"), R"(\.)")));
      const std::string error = (*failed)["error"];
      EXPECT_TRUE(std::regex_match(error, too_slow) ||
                  error ==
                      "Vantrel Desktop was quit before this backup finished. It will run again the next time the "
                      "server stops.")
          << failed->dump();
    } else {
      EXPECT_EQ((*failed)["error"],
                fmt::format("The backup storage at {} could not be reached for 10 seconds: connection "
                            "refused. Check this computer's internet connection and try again.",
                            storage));
    }
    EXPECT_TRUE(host.client->event_of("shutdown-complete", 60s));
    const auto status = host.process->wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exit_code_of(*status), 0);
  }
}

// A backup is over for the person at its last event, not once the web service has heard of
// it. With the service out of reach once it has granted the lease, the backup that
// completed has left `status` by the time its `complete` event arrives, a second request
// for the server is judged as any other (here: the service cannot be reached), and
// `shutdown` says that the host waits only for the report, and exits within its own 30 s.
TEST(HostBackupNow, ABackupIsOverAtItsLastEventWhileItsReportCannotReachTheService) {
  BackupHost host;
  host.send_credentials(true);
  host.lease_answers("s1", 201, "");
  const auto world = host.world_folder("server");
  host.ask("s1", "b", world, host.backup_settings("r1"));
  ASSERT_EQ(host.answer_to("b"),
            (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "b"}, {"started", true}}));
  // The lease was the service's last answer: from here on nothing listens at its address.
  host.client->send(Value{{"cmd", "credentials"},
                          {"apiUrl", fmt::format("http://127.0.0.1:{}", test::free_loopback_port())},
                          {"deviceToken", "device-token"},
                          {"deviceId", "D"}});

  std::optional<Value> end;
  while (!end) {
    auto event = host.client->event_of("backup-progress", 120s);
    ASSERT_TRUE(event) << "the backup did not end";
    const std::string phase = (*event)["phase"];
    ASSERT_NE(phase, "failed") << event->dump();
    if (phase == "complete") end = std::move(event);
  }
  const auto completed_at = std::chrono::steady_clock::now();
  const auto status = host.client->status();
  const auto status_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["backups"], Value::array()) << "listed after its complete event";
  host.ask("s1", "again", world, host.backup_settings("r1"));
  EXPECT_EQ(host.answer_to("again"), backup_now_refused("s1", "again", "unavailable", kUnavailableSentence));

  const auto shutdown_at = std::chrono::steady_clock::now();
  host.client->send(R"({"cmd":"shutdown"})");
  std::vector<std::string> lines;
  while (true) {
    auto event = host.client->next_event(120s);
    ASSERT_TRUE(event) << "no shutdown-complete; told: " << ::testing::PrintToString(lines);
    if ((*event)["event"] == "shutdown-complete") break;
    if ((*event)["event"] == "server-log") lines.push_back((*event)["line"]);
  }
  const auto exit_status = host.process->wait_exit(120s);
  const auto exited_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(exit_status);
  EXPECT_EQ(test::exit_code_of(*exit_status), 0);
  // Told what it waits for: the report, within the host's own bound; never a backup.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::regex report_wait(
      R"(\[Backup\] This backup has ended; the host now waits only for its report to reach Vantrel, for (\d+) s at most\.)");
  std::smatch within;
  ASSERT_TRUE(std::regex_match(lines[0], within, report_wait)) << lines[0];
  EXPECT_LE(std::stoi(within[1]), 30);
  EXPECT_TRUE(host.process->line_with("report(s) to reach Vantrel before exiting."));
  // The host's own bound, with room for a loaded machine; the report alone would have
  // held it for two minutes and more.
  EXPECT_LT(exited_at - shutdown_at, 90s);
  const auto ms = [](auto span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); };
  std::cout << fmt::format("complete to out of status: {} ms; shutdown to exit: {} ms\n", ms(status_at - completed_at),
                           ms(exited_at - shutdown_at));
}

// A repository that completes TLS and never answers holds restic's look for a newer world
// as long as restic waits. The request is answered as started once the answer's wait has
// passed, with progress that says what the backup waits for, and the look goes on behind
// it: once the repository answers, a newer world of another computer still ends the
// backup, with the refusal's reason and sentence; without one, the backup runs.
TEST(HostBackupNow, ARepositoryThatNeverAnswersHasTheRequestAnsweredFirstAndCheckedAfter) {
  BackupHost host;
  host.send_credentials(true);
  host.lease_answers("s1", 201, "");
  const auto world = host.world_folder("server");
  const auto other = test::rest_restic_config(host.rest, "r-other", host.dir / "cache-other");
  test::restic_init_repository(other);
  (void)test::restic_backup_folder(other, host.world_folder("other-computer"), {"--host", "other"});
  const auto mine = test::rest_restic_config(host.rest, "r-mine", host.dir / "cache-mine");
  test::restic_init_repository(mine);
  (void)test::restic_backup_folder(mine, world, {"--host", "D"});
  struct Case {
    std::string repository;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"r-other", "Another computer saved a newer world. Start the server here first to bring it over."},
      {"r-mine", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    HeldRequests held("");
    test::RestRelay relay(host.rest, held.rule());
    const std::unique_ptr<HeldRequests, void (*)(HeldRequests*)> release(&held, [](HeldRequests* h) { h->let_go(); });
    Value settings = host.backup_settings(c.repository);
    settings["config"]["repo"] = relay.repository(c.repository);
    const Value req_id = c.repository;
    const auto leases = host.service.requests_to("/api/server/s1/backup-state/").size();
    const auto asked_at = std::chrono::steady_clock::now();
    host.ask("s1", req_id, world, settings);
    ASSERT_TRUE(held.wait_asked());
    // Nothing of the repository has answered yet: it is let go only below.
    EXPECT_EQ(host.answer_to(req_id),
              (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", req_id}, {"started", true}}));
    std::cout << fmt::format(
        "answered after {} ms\n",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_at).count());
    EXPECT_EQ(
        host.client->event_of("backup-progress"),
        (Value{{"event", "backup-progress"},
               {"serverId", "s1"},
               {"manual", true},
               {"phase", "preparing"},
               {"message", "Waiting for the backup storage and Vantrel to answer before the backup begins\u2026"}}));
    held.let_go();

    std::optional<Value> end;
    while (!end) {
      auto event = host.client->event_of("backup-progress", 120s);
      ASSERT_TRUE(event) << "the backup did not end";
      if ((*event)["phase"] == "complete" || (*event)["phase"] == "failed") end = std::move(event);
    }
    if (c.refused) {
      EXPECT_EQ(*end, (Value{{"event", "backup-progress"},
                             {"serverId", "s1"},
                             {"manual", true},
                             {"phase", "failed"},
                             {"error", *c.refused},
                             {"reason", "not-latest"}}));
      // Refused before the lease.
      EXPECT_EQ(host.service.requests_to("/api/server/s1/backup-state/").size(), leases);
    } else {
      EXPECT_EQ((*end)["phase"], "complete") << end->dump();
    }
    EXPECT_TRUE(test::eventually([&] {
      const auto status = host.client->status();
      return status && (*status)["backups"] == Value::array();
    }));
  }
}

// The person's cancel of a backup asked for now ends its checks at once, whatever they wait
// on, and is told as a cancel: restic's look for a newer world on a repository that never
// answers (cancelled within the answer's wait, or once the request has been answered), or
// the service's answer to the lease. The request is answered as started, the backup ends as
// cancelled, the cancel as settled, and a lease that may have been granted is given back
// with the failed state of a cancelled backup. Before, the look ended as a server that runs
// ("Stop the server before backing it up."), and the lease held the cancel past its 10 s.
TEST(HostBackupNow, ACancelDuringTheChecksIsToldAsACancelAtOnce) {
  enum class Waits { on_the_repository, on_the_lease, on_the_repository_check };
  struct Case {
    std::string name;
    Waits waits;
    bool after_the_answer;
  };
  const Case cases[] = {
      {"the repository, within the answer's wait", Waits::on_the_repository, false},
      {"the repository, once answered", Waits::on_the_repository, true},
      {"the lease", Waits::on_the_lease, false},
      // The job's own look for the repository (`restic cat config`), once the lease is
      // granted, on a repository that answers nothing.
      {"the job's repository check", Waits::on_the_repository_check, true},
  };
  BackupHost host;
  host.send_credentials(true);
  const auto world = host.world_folder("server");
  const auto mine = test::rest_restic_config(host.rest, "r1", host.dir / "cache-mine");
  test::restic_init_repository(mine);
  const std::string started = R"({"operation":"backup","state":"started"})";
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server_id = fmt::format("s{}", ++number);
    const std::string leases = "/api/server/" + server_id + "/backup-state/";
    HeldRequests held(c.waits == Waits::on_the_repository         ? ""
                      : c.waits == Waits::on_the_repository_check ? "/config"
                                                                  : "never held");
    // The job's check comes after the lease, and the pre-checks that read the repository before it.
    held.armed = c.waits != Waits::on_the_repository_check;
    // A lease the service never answers (until the test ends).
    host.service.route(leases, [started, waits = c.waits, &held](const FixtureRequest& request) {
      if (request.body == started && waits == Waits::on_the_lease) {
        auto never = FixtureReply::text(201, "");
        never.delay = std::chrono::minutes(10);
        return never;
      }
      if (request.body == started) held.armed = true;
      return FixtureReply::text(201, "");
    });
    test::RestRelay relay(host.rest, held.rule());
    const std::unique_ptr<HeldRequests, void (*)(HeldRequests*)> release(&held, [](HeldRequests* h) { h->let_go(); });
    Value settings = host.backup_settings("r1");
    settings["config"]["repo"] = relay.repository("r1");
    const Value req_id = server_id;
    host.ask(server_id, req_id, world, settings);
    if (c.waits != Waits::on_the_lease) {
      ASSERT_TRUE(held.wait_asked());
    } else {
      ASSERT_TRUE(test::eventually([&] { return !host.service.requests_to(leases).empty(); }));
    }
    if (c.after_the_answer) {
      EXPECT_EQ(host.answer_to(req_id),
                (Value{{"event", "backup-now"}, {"serverId", server_id}, {"reqId", req_id}, {"started", true}}));
    }

    host.client->send(Value{{"cmd", "backup-cancel"}, {"serverId", server_id}, {"reqId", "c"}});
    const auto cancelled_at = std::chrono::steady_clock::now();
    // The three come in any order; a backup refused has no end of its own.
    std::optional<Value> end;
    std::optional<Value> settled;
    const auto answered = [&] { return host.answers.contains(req_id.dump()); };
    const auto refused = [&] { return answered() && !host.answers.at(req_id.dump()).value("started", true); };
    while (!settled || !answered() || (!end && !refused())) {
      auto event = host.client->next_event(120s);
      ASSERT_TRUE(event) << "the backup, its answer or its cancel did not end";
      if ((*event)["event"] == "backup-now") {
        EXPECT_FALSE(host.answers.contains(req_id.dump())) << "a second answer: " << event->dump();
        host.answers.emplace((*event)["reqId"].dump(), std::move(*event));
      } else if ((*event)["event"] == "backup-cancelled") {
        settled = std::move(event);
      } else if ((*event)["event"] == "backup-progress" && event->value("phase", "") != "preparing") {
        ASSERT_FALSE(end) << "a second end: " << event->dump();
        end = std::move(event);
      }
    }
    EXPECT_EQ(host.answers.at(req_id.dump()),
              (Value{{"event", "backup-now"}, {"serverId", server_id}, {"reqId", req_id}, {"started", true}}));
    EXPECT_EQ(end,
              std::optional<Value>(Value{
                  {"event", "backup-progress"}, {"serverId", server_id}, {"manual", true}, {"phase", "cancelled"}}));
    EXPECT_EQ(*settled,
              (Value{{"event", "backup-cancelled"}, {"serverId", server_id}, {"reqId", "c"}, {"settled", true}}));
    std::cout << fmt::format(
        "cancel to settled: {} ms\n",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at).count());
    if (c.waits == Waits::on_the_repository) {
      // Ended before its lease.
      EXPECT_TRUE(host.service.requests_to(leases).empty());
    } else {
      // The lease may have been granted: it is given back.
      ASSERT_TRUE(test::eventually([&] { return host.service.requests_to(leases).size() >= 2; }));
      const auto seen = host.service.requests_to(leases);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].body, R"({"error":"The backup was cancelled.","operation":"backup","state":"failed"})");
    }
    EXPECT_TRUE(test::eventually([&] {
      const auto status = host.client->status();
      return status && (*status)["backups"] == Value::array();
    }));
  }
}

// A backup's end that the service has not taken when the host exits (asked to, after its
// 30 s for reports, or killed once the backup has ended) is sent by the next host, once the
// service can be reached again; an older backup's end is never sent once the service has
// taken a newer backup's start. Here the service takes leases but no end, a second backup
// of the server is asked for after the first has ended, the service then stops, and a new
// one answers the next host. Before, both ends were lost with the host.
TEST(HostBackupNow, AnEndTheServiceHasNotTakenIsSentByTheNextHost) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "shut down");
    BackupHost host;
    host.send_credentials(true);
    const std::string started = R"({"operation":"backup","state":"started"})";
    host.service.route("/api/server/s1/backup-state/", [started](const FixtureRequest& request) {
      return request.body == started ? FixtureReply::text(201, "") : FixtureReply::text(503, "down for maintenance");
    });
    const auto world = host.world_folder("server");
    // The snapshot id of the backup asked for with `req_id`, once it has ended.
    const auto backed_up = [&](const std::string& req_id) -> std::string {
      host.ask("s1", req_id, world, host.backup_settings("r1"));
      EXPECT_EQ(host.answer_to(req_id),
                (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", req_id}, {"started", true}}));
      while (auto event = host.client->event_of("backup-progress", 120s)) {
        if ((*event)["phase"] == "complete") return (*event)["snapshotId"].get<std::string>();
        EXPECT_NE((*event)["phase"], "failed") << event->dump();
      }
      ADD_FAILURE() << "the backup did not end";
      return {};
    };
    const std::string older = backed_up("older");
    test::write_file(world / "world" / "region.dat", "changed since");
    const std::string newer = backed_up("newer");
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    ASSERT_NE(older, newer);
    const auto ends_of = [](const std::vector<FixtureRequest>& requests, const std::string& snapshot) {
      return std::count_if(requests.begin(), requests.end(), [&](const FixtureRequest& request) {
        return request.body.find(snapshot) != std::string::npos;
      });
    };
    // The newer end was tried, and not taken.
    ASSERT_TRUE(test::eventually([&] { return ends_of(host.service.requests(), newer) > 0; }));

    host.service.stop();
    if (killed) {
      host.process->stop(SIGKILL);
    } else {
      host.client->send(R"({"cmd":"shutdown"})");
      const auto status = host.process->wait_exit(120s);
      ASSERT_TRUE(status);
      EXPECT_EQ(test::exit_code_of(*status), 0);
    }
    // Whatever the first host said, as far as it got.
    host.process->read_rest(10s);
    const auto first_lines = host.process->lines();

    test::HttpFixture back;
    Value body;
    ASSERT_NO_FATAL_FAILURE(host.the_next_host_reports_the_kept_end(back, first_lines, body));
    EXPECT_EQ(body["state"], "complete");
    EXPECT_EQ(body["snapshot_id"], newer);
    EXPECT_EQ(ends_of(back.requests(), older), 0);
    // Nothing is left to send.
    EXPECT_TRUE(test::eventually([&] { return fs::is_empty(host.dir / "h" / "backup-reports"); }));
    host.client->send(R"({"cmd":"shutdown"})");
    EXPECT_TRUE(host.process->wait_exit(120s));
  }
}

// A backup or a restore whose host is killed while it runs (SIGKILL) is told by the next
// host: a backup cut short before restic made its snapshot as failed, with why; one whose
// snapshot restic made (the host killed during `forget --prune`) as complete, with that
// snapshot; one killed once restic made its snapshot but before the look after restic's read
// has checked it, as failed (a snapshot no look checked is never told as the newest world);
// a restore as failed, with why. The service never stays told `started`. A
// restic wrapper of the test's own kills the host at each moment. Before, the next host
// posted nothing, and the service showed the lease's `started` until the next backup.
// Whether the process holds a folder below `folder` open: a look through it is under way.
bool holds_open_below(pid_t pid, const fs::path& folder) {
  const std::string below = folder.string() + "/";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    std::error_code unread;
    if (fs::read_symlink(entry.path(), unread).string().starts_with(below)) return true;
  }
  return false;
}

// A world of many folders, which the look for links before a backup takes a while to go
// through.
void add_many_folders(const fs::path& world) {
  for (int i = 0; i < 200; ++i) {
    const fs::path outer = world / fmt::format("d{}", i);
    fs::create_directory(outer);
    for (int j = 0; j < 200; ++j) fs::create_directory(outer / fmt::format("e{}", j));
  }
}

TEST(HostBackupNow, AnEndIsToldByTheNextHostWhateverMomentTheHostIsKilledAt) {
  enum class Work { backup, restore };
  struct Case {
    std::string name;
    Work work;
    std::string kills_on;  // the restic command during which the host is killed
    std::string state;
    std::optional<std::string> error;
    bool once_it_ended = false;  // the host is killed once that command has ended
    // The host is killed by its pid while its first look goes through a world of many
    // folders, once the service has heard of the backup's lease: before any restic command
    // of the backup itself.
    bool in_the_first_look = false;
  };
  const Case cases[] = {
      {"a backup, in the first look through a world of many folders", Work::backup, "none", "failed",
       "The backup was cut short: the Vantrel host on this computer stopped before it finished.", false, true},
      {"a backup, before restic made its snapshot", Work::backup, "backup", "failed",
       "The backup was cut short: the Vantrel host on this computer stopped before it finished."},
      {"a backup, once restic made its snapshot", Work::backup, "forget", "complete", std::nullopt},
      {"a backup, once restic made its snapshot and before it was checked", Work::backup, "backup", "failed",
       "The backup was cut short: the Vantrel host on this computer stopped before it finished.", true},
      {"a restore", Work::restore, "dump", "failed",
       "The restore was cut short: the Vantrel host on this computer stopped before it finished."},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupHost host;
    host.send_credentials(true);
    host.service.route("/api/server/s1/backup-state/",
                       [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
    const auto world = host.world_folder("server");
    if (c.in_the_first_look) add_many_folders(world / "world");
    const std::string repository = fmt::format("r{}", ++number);
    const auto config = test::rest_restic_config(host.rest, repository, host.dir / "cache-test");
    test::restic_init_repository(config);
    std::string kept_snapshot;
    if (c.work == Work::restore) kept_snapshot = test::restic_backup_folder(config, world, {"--host", "D"});
    // restic as the host runs it, but for the command it kills the host in: the wrapper's
    // parent, which started it.
    const fs::path wrapper = host.dir / "restic-killing";
    test::write_executable(wrapper,
                           fmt::format("#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/calls\"\n"
                                       "if [ \"$1\" = {} ]; then {}kill -KILL $PPID; exit 1; fi\nexec restic \"$@\"\n",
                                       c.kills_on, c.once_it_ended ? "restic \"$@\"; " : ""));
    Value settings = host.backup_settings(repository);
    settings["resticPath"] = wrapper.string();
    settings["config"]["keep"] = Value{{"last", 2}};
    if (c.work == Work::backup) {
      host.ask("s1", "b", world, settings);
      EXPECT_EQ(host.answer_to("b"),
                (Value{{"event", "backup-now"}, {"serverId", "s1"}, {"reqId", "b"}, {"started", true}}));
      if (c.in_the_first_look) {
        ASSERT_TRUE(test::eventually([&] { return holds_open_below(host.process->pid(), world / "world"); },
                                     2 * test::long_wait))
            << "the look was not seen";
        ASSERT_EQ(::kill(host.process->pid(), SIGKILL), 0);
      }
    } else {
      host.client->send(Value{{"cmd", "restore"},
                              {"serverId", "s1"},
                              {"reqId", "r"},
                              {"workingDir", world.string()},
                              {"backup", settings},
                              {"restore", Value{{"pinned", kept_snapshot}}}});
    }
    const auto status = host.process->wait_exit(120s);
    ASSERT_TRUE(status) << "the host was not killed";
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    host.process->read_rest(10s);
    const auto first_lines = host.process->lines();
    // The first host told the service nothing of how the work ended.
    for (const auto& request : host.service.requests_to("/api/server/s1/backup-state/")) {
      EXPECT_EQ(request.body.find(R"("state":"complete")"), std::string::npos) << request.body;
      EXPECT_EQ(request.body.find(R"("state":"failed")"), std::string::npos) << request.body;
    }
    if (c.in_the_first_look) {
      // Killed in the look: the service had heard of the lease, and no restic command of the
      // backup had run.
      EXPECT_EQ(host.service.requests_to("/api/server/s1/backup-state/").size(), 1u);
      EXPECT_EQ(test::read_file(host.dir / "calls"), "snapshots\n");
    }

    test::HttpFixture back;
    Value body;
    ASSERT_NO_FATAL_FAILURE(host.the_next_host_reports_the_kept_end(back, first_lines, body));
    EXPECT_EQ(body["operation"], c.work == Work::backup ? "backup" : "restore");
    EXPECT_EQ(body["state"], c.state) << body.dump();
    if (c.error) {
      EXPECT_EQ(body.value("error", ""), *c.error);
    } else {
      EXPECT_FALSE(body.contains("error")) << body.dump();
    }
    if (c.work == Work::backup && c.state == "complete") {
      // The snapshot restic made, the one the repository holds.
      const auto snapshots = Value::parse(test::restic_or_throw(config, {"snapshots", "--json"}).stdout_text);
      ASSERT_EQ(snapshots.size(), 1u);
      EXPECT_EQ(body["snapshot_id"], snapshots[0]["id"]);
    }
    if (c.work == Work::restore) {
      EXPECT_EQ(body["snapshot_id"], kept_snapshot);
    }
    // Nothing is left to send.
    EXPECT_TRUE(test::eventually([&] { return fs::is_empty(host.dir / "h" / "backup-reports"); }));
    host.client->send(R"({"cmd":"shutdown"})");
    EXPECT_TRUE(host.process->wait_exit(120s));
  }
}

}  // namespace
}  // namespace vantrel::game::host
