// The restore job against a real restic REST server, run in-process with a recording
// stand-in of the host loop, the product's web service played by a local fixture.
#include "game/host/backup/restore_world.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/backup/world_folders.hpp"
#include "game/host/reports/timing.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/restic/restore/steps.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"
#include "support/planted_journal.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_report_timing.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

constexpr std::string_view restore_progress_prefix = "[Backup] Downloading world\u2026 ";

void restore_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// A Minecraft server folder whose every file says which version it is; the region file is
// large enough for the archive to arrive in many reads.
void make_server_folder(const fs::path& folder, std::string_view version) {
  restore_put(folder / "server.properties", "level-name=world\n");
  restore_put(folder / "world" / "level.dat", fmt::format("level {}", version));
  restore_put(folder / "world" / "region" / "r.0.0.mca", std::string(700'000, version.back()));
  restore_put(folder / "world_nether" / "DIM-1" / "r.0.0.mca", fmt::format("nether {}", version));
  restore_put(folder / "ops.json", fmt::format("[\"{}\"]", version));
}

// The folder's world and files, without the lock a restore takes on the folder (it stays,
// as it does after every run).
std::map<std::string, std::string> folder_as_played(const fs::path& folder) {
  auto tree = test::tree_snapshot(folder);
  tree.erase(".vantrel-server.lock");
  return tree;
}

struct RecordedHost {
  std::mutex lock;  // guards every member below
  std::vector<Value> broadcasts;
  std::vector<std::pair<std::uint64_t, Value>> replies;
  std::vector<RestoreContinuation> results;
  std::vector<std::string> finished;
};

class RestoreWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    service.route("/api/server/s1/backup-state/", [](const FixtureRequest&) { return FixtureReply::text(201, ""); });
    std::lock_guard guard(reports.credentials->lock);
    reports.credentials->value = ApiCredentials{service.url(""), "device-token", std::nullopt};
  }

  void TearDown() override {
    // The state reports run on threads of their own; none may outlive the fixture.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reports.jobs_in_flight->load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(reports.jobs_in_flight->load(), 0u);
  }

  supervisor::restic::ResticConfig restic_config(std::string_view repository) {
    return test::rest_restic_config(server, repository, dir / "cache");
  }

  std::string backup(std::string_view repository, const fs::path& folder, std::string host,
                     std::vector<std::string> more = {}) {
    more.insert(more.end(), {"--host", std::move(host)});
    return test::restic_backup_folder(restic_config(repository), folder, std::move(more));
  }

  host_backup::BackupSettings settings(std::string_view repository, const fs::path& folder) {
    host_backup::BackupSettings made;
    made.config.repo = server.repository(repository);
    made.config.restic_password = std::string(test::test_repository_password);
    made.restic_path = "restic";
    made.working_dir = folder.string();
    made.cache_dir = (dir / "cache").string();
    return made;
  }

  void forget_messages() {
    std::lock_guard guard(host.lock);
    host.broadcasts.clear();
    host.replies.clear();
    host.results.clear();
    host.finished.clear();
  }

  // Runs the job on this thread as the host's restore thread would.
  void run(host_backup::BackupSettings made, std::string command, std::optional<std::string> snapshot) {
    Value request{{"cmd", command}, {"serverId", "s1"}, {"reqId", 7}};
    RestoreSender sender{
        [this](Value event) {
          std::lock_guard guard(host.lock);
          host.broadcasts.push_back(std::move(event));
        },
        [this](std::uint64_t client, Value event) {
          std::lock_guard guard(host.lock);
          host.replies.emplace_back(client, std::move(event));
        },
        [this](RestoreContinuation continuation) {
          std::lock_guard guard(host.lock);
          host.results.push_back(std::move(continuation));
        },
        [this](std::string server_id) {
          std::lock_guard guard(host.lock);
          host.finished.push_back(std::move(server_id));
        },
    };
    restore_world(RestoreJob{std::move(made), std::move(sender), "s1", "dev1", std::move(command), std::move(snapshot),
                             std::move(request), Value(7), reports, 3});
    std::lock_guard guard(host.lock);
    EXPECT_EQ(host.results.size() + host.finished.size(), 1u) << "exactly one end message";
  }

  std::vector<std::string> console(bool with_progress = true) {
    std::lock_guard guard(host.lock);
    std::vector<std::string> lines;
    for (const auto& event : host.broadcasts) {
      if (event["event"] != "server-log") continue;
      EXPECT_EQ(event["serverId"], "s1");
      EXPECT_EQ(event["stream"], "host");
      const std::string line = event["line"];
      if (with_progress || !line.starts_with(restore_progress_prefix)) lines.push_back(line);
    }
    return lines;
  }

  std::vector<Value> broadcast(std::string_view name) {
    std::lock_guard guard(host.lock);
    std::vector<Value> found;
    for (const auto& event : host.broadcasts) {
      if (event["event"] == name) found.push_back(event);
    }
    return found;
  }

  // The backup-state bodies posted, once `count` have arrived.
  std::vector<Value> posted_states(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.requests_to("/api/server/s1/backup-state/").size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::vector<Value> bodies;
    for (const auto& request : service.requests_to("/api/server/s1/backup-state/")) {
      bodies.push_back(Value::parse(request.body));
    }
    return bodies;
  }

  // Put back last, once every member below is gone.
  test::ScopedReportTiming timing{test::quick_report_timing()};
  test::TempDir dir;
  test::HttpFixture service;
  test::RestServer server;
  HostReports reports;
  RecordedHost host;
};

TEST_F(RestoreWorld, RollsBackToTheFirstOfTwoSnapshots) {
  test::restic_init_repository(restic_config("r1"));
  const fs::path folder = dir / "server";
  make_server_folder(folder, "v1");
  fs::copy(folder / "world", dir / "world-v1", fs::copy_options::recursive);
  const std::string first = backup("r1", folder, "dev1");
  make_server_folder(folder, "v2");
  restore_put(folder / "world" / "new.dat", "v2");
  (void)backup("r1", folder, "dev1");
  // Played since the last backup: lost by the roll-back, except what lies outside a
  // world.
  restore_put(folder / "world" / "unsaved.dat", "unsaved");
  restore_put(folder / "local.txt", "mine");

  run(settings("r1", folder), "restore", first);

  supervisor::ChildCommand compare;
  compare.program = "diff";
  compare.args = {"-r", (dir / "world-v1").string(), (folder / "world").string()};
  const auto diff = supervisor::capture_output(std::move(compare));
  ASSERT_TRUE(diff);
  EXPECT_TRUE(WIFEXITED(diff->wait_status) && WEXITSTATUS(diff->wait_status) == 0) << diff->stdout_text;
  EXPECT_EQ(test::read_file(folder / "world_nether" / "DIM-1" / "r.0.0.mca"), "nether v1");
  EXPECT_EQ(test::read_file(folder / "ops.json"), "[\"v1\"]");
  EXPECT_EQ(test::read_file(folder / "local.txt"), "mine");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".restoring")) << entry.path();
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".vantrel-restoring") || name.ends_with(".vantrel-replaced")) << name;
  }

  const std::regex marker(
      "\\{\n  \"deviceId\": \"dev1\",\n  \"restoredAt\": "
      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"
      "Z\",\n  \"snapshotId\": \"" +
      first + "\"\n\\}");
  const std::string written = test::read_file(folder / ".vantrel-restore.json");
  EXPECT_TRUE(std::regex_match(written, marker)) << written;

  const auto lines = console();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "[Backup] Rolling back to snapshot " + first + "\u2026");
  EXPECT_EQ(lines.back(), "[Backup] Rollback complete.");
  const std::regex progress_line(
      "\\[Backup\\] Downloading world\u2026 (\\d+)% \\((\\d+) / (\\d+) MB\\)( "
      "\u2014 \\d+\\.\\d MB/s)?");
  long previous = -1;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, progress_line)) << lines[i];
    const long percent = std::stol(match[1]);
    EXPECT_GT(percent, previous) << lines[i];
    EXPECT_EQ(match[3], "1");  // 700,000 and a few bytes, in megabytes
    previous = percent;
  }
  // Only the check of the unpacked files completes the download.
  EXPECT_EQ(previous, 100);
  EXPECT_GE(lines.size(), 5u) << "a progress line before the last one";

  const auto complete = broadcast("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["serverId"], "s1");
  EXPECT_EQ(complete[0]["snapshot"], first);
  EXPECT_GT(complete[0]["bytes"].get<std::uint64_t>(), 700'000u);
  EXPECT_TRUE(complete[0]["seconds"].is_number_float());

  {
    std::lock_guard guard(host.lock);
    ASSERT_EQ(host.results.size(), 1u);
    const auto& result = host.results[0];
    EXPECT_EQ(result.settings, settings("r1", folder));
    EXPECT_EQ(result.server_id, "s1");
    EXPECT_EQ(result.command, "restore");
    EXPECT_EQ(result.request, (Value{{"cmd", "restore"}, {"serverId", "s1"}, {"reqId", 7}}));
    EXPECT_EQ(result.client, 3u);
    EXPECT_TRUE(host.replies.empty());
  }

  const auto states = posted_states(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["operation"], "restore");
  EXPECT_EQ(states[0]["state"], "complete");
  EXPECT_EQ(states[0]["snapshot_id"], first);
  EXPECT_EQ(states[0]["bytes"], complete[0]["bytes"]);
  EXPECT_TRUE(states[0].contains("duration_seconds"));
}

// One start of a server whose folder and repository `arrange` made from a folder of
// version "v1".
struct StartCase {
  std::string name;
  std::function<void(const fs::path& folder)> arrange;
  std::vector<std::string> lines;  // without the progress lines
  std::string level;               // world/level.dat afterwards
};

const std::string restore_other_device_line = "[Backup] Restoring latest world (backed up by another device)\u2026";
const std::string restore_empty_folder_line = "[Backup] Server directory empty \u2014 restoring from backup\u2026";

void write_restore_marker(const fs::path& folder, const std::string& device, const std::string& snapshot) {
  test::write_file(
      folder / ".vantrel-restore.json",
      Value{{"deviceId", device}, {"restoredAt", "2026-01-01T00:00:00.000Z"}, {"snapshotId", snapshot}}.dump(2));
}

class RestoreWorldStart : public RestoreWorld {
 protected:
  // Each case against the repository `repository`.
  void run_cases(const std::string& repository, const std::vector<StartCase>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const fs::path folder = dir / fmt::format("server{}", i);
      make_server_folder(folder, "v1");
      c.arrange(folder);
      forget_messages();

      run(settings(repository, folder), "start", std::nullopt);

      EXPECT_EQ(console(false), c.lines) << c.name;
      std::error_code error;
      EXPECT_EQ(
          fs::exists(folder / "world" / "level.dat", error) ? test::read_file(folder / "world" / "level.dat") : "",
          c.level)
          << c.name;
      std::lock_guard guard(host.lock);
      ASSERT_EQ(host.results.size(), 1u) << c.name;
      EXPECT_EQ(host.results[0].command, "start") << c.name;
      EXPECT_EQ(host.results[0].client, 3u) << c.name;
      EXPECT_EQ(host.results[0].request, (Value{{"cmd", "start"}, {"serverId", "s1"}, {"reqId", 7}})) << c.name;
    }
  }
};

TEST_F(RestoreWorldStart, NothingIsRestoredWhenTheLocalWorldMayStay) {
  test::restic_init_repository(restic_config("kept"));
  const fs::path saved = dir / "saved";
  make_server_folder(saved, "v1");
  const std::string laptop_id = backup("kept", saved, "laptop");
  run_cases("kept", {
                        {"this device restored the newest snapshot already",
                         [&](const fs::path& folder) {
                           make_server_folder(folder, "local");
                           write_restore_marker(folder, "dev1", laptop_id);
                         },
                         {},
                         "level local"},
                    });
  (void)backup("kept", saved, "dev1");
  run_cases("kept", {
                        {"this device made the newest snapshot and the folder has a world",
                         [&](const fs::path& folder) { make_server_folder(folder, "local"); },
                         {},
                         "level local"},
                    });
  test::restic_init_repository(restic_config("empty"));
  run_cases("empty", {{"the repository holds no snapshot", [](const fs::path&) {}, {}, "level v1"}});
  run_cases("never-made", {{"the repository was never made", [](const fs::path&) {}, {}, "level v1"}});
}

TEST_F(RestoreWorldStart, TheNewestWorldOfAnotherDeviceIsRestored) {
  test::restic_init_repository(restic_config("laptop"));
  const fs::path saved = dir / "saved";
  make_server_folder(saved, "saved");
  (void)backup("laptop", saved, "laptop");
  run_cases("laptop", {
                          {"a world this device played on",
                           [](const fs::path& folder) {
                             make_server_folder(folder, "local");
                             write_restore_marker(folder, "laptop", "0123abcd");
                           },
                           {restore_other_device_line, "[Backup] World restored."},
                           "level saved"},
                      });
}

TEST_F(RestoreWorldStart, AnEmptyOrMissingFolderGetsTheNewestWorld) {
  test::restic_init_repository(restic_config("own"));
  const fs::path saved = dir / "saved";
  make_server_folder(saved, "saved");
  (void)backup("own", saved, "dev1");
  run_cases("own", {
                       {"an empty folder",
                        [](const fs::path& folder) {
                          fs::remove_all(folder);
                          fs::create_directories(folder);
                        },
                        {restore_empty_folder_line, "[Backup] World restored."},
                        "level saved"},
                       {"no folder at all",
                        [](const fs::path& folder) { fs::remove_all(folder); },
                        {restore_empty_folder_line, "[Backup] World restored."},
                        "level saved"},
                   });
}

TEST_F(RestoreWorld, ARepositoryThatCannotBeReadEndsTheRequest) {
  struct Case {
    std::string command;
    bool roll_back;
  };
  const Case cases[] = {{"restore", false}, {"restore", true}, {"start", false}};
  test::restic_init_repository(restic_config("locked"));
  const fs::path folder = dir / "server";
  make_server_folder(folder, "v1");
  const std::string id = backup("locked", folder, "laptop");
  make_server_folder(folder, "local");
  const auto before = folder_as_played(folder);
  std::size_t posts = 0;
  for (const auto& c : cases) {
    const std::string label = c.command + (c.roll_back ? " of a snapshot" : "");
    forget_messages();
    auto made = settings("locked", folder);
    made.config.restic_password = "not the password";
    run(made, c.command, c.roll_back ? std::optional<std::string>(id) : std::nullopt);

    EXPECT_EQ(folder_as_played(folder), before) << label;
    const auto errors = broadcast("error");
    ASSERT_EQ(errors.size(), 1u) << label;
    const std::string message = errors[0]["message"];
    const std::string prefix = c.command == "restore"
                                   ? "The world could not be restored from its backup: "
                                   : "The world could not be restored from its backup, so the server "
                                     "was not started: ";
    ASSERT_TRUE(message.starts_with(prefix)) << label << ": " << message;
    // The cause restic gave, in the product's words; the service is told restic's own.
    const std::string error = message.substr(prefix.size());
    EXPECT_EQ(error, "its backup storage did not take the password Vantrel keeps for it, so restic could not open it.")
        << label;
    EXPECT_EQ(errors[0],
              (Value{{"code", "restore_failed"}, {"event", "error"}, {"message", message}, {"serverId", "s1"}}));

    std::lock_guard guard(host.lock);
    EXPECT_TRUE(host.results.empty()) << label;
    EXPECT_EQ(host.finished, std::vector<std::string>{"s1"}) << label;
    const auto stopped = std::count_if(host.broadcasts.begin(), host.broadcasts.end(),
                                       [](const Value& event) { return event["event"] == "server-stopped"; });
    if (c.command == "restore") {
      EXPECT_EQ(stopped, 0) << label;
      ASSERT_EQ(host.replies.size(), 1u) << label;
      EXPECT_EQ(host.replies[0].first, 3u);
      EXPECT_EQ(host.replies[0].second, (Value{{"code", "restore_failed"},
                                               {"event", "error"},
                                               {"message", "The world could not be restored from its backup: " + error},
                                               {"reqId", 7},
                                               {"serverId", "s1"}}));
    } else {
      EXPECT_TRUE(host.replies.empty()) << label;
      EXPECT_EQ(host.broadcasts.back(), (Value{{"code", nullptr}, {"event", "server-stopped"}, {"serverId", "s1"}}));
    }
    for (const auto& event : host.broadcasts) {
      EXPECT_NE(event["event"], "restore-complete") << label;
    }

    const auto states = posted_states(++posts);
    ASSERT_EQ(states.size(), posts) << label;
    EXPECT_EQ(states.back()["operation"], "restore");
    EXPECT_EQ(states.back()["state"], "failed");
    // restic's own sentence, not the JSON line it reports it in.
    const std::string told = states.back()["error"];
    EXPECT_TRUE(told.ends_with(": Fatal: wrong password or no key found")) << label << ": " << told;
    EXPECT_EQ(told.find("message_type"), std::string::npos) << label << ": " << told;
    EXPECT_EQ(states.back().contains("snapshot_id"), c.roll_back) << label;
  }
}

// A repository restic cannot reach: each retry is a console line that says where, why and
// when it tries again; after the limit the restore fails with the sentence of why, and the
// folder is as it was.
TEST_F(RestoreWorld, ARepositoryThatCannotBeReachedIsToldAndGivenUpOn) {
  test::ScopedEnv limit("VANTREL_HOST_BACKUP_RETRY_SECS", "1");
  const std::string refusing = fmt::format("127.0.0.1:{}", test::free_loopback_port());
  const fs::path folder = dir / "server";
  make_server_folder(folder, "local");
  const auto before = folder_as_played(folder);
  const std::string gave_up = fmt::format(
      "The backup storage at {} could not be reached for 1 second: connection refused. Check this computer's "
      "internet connection and try again.",
      refusing);
  const std::string told = fmt::format(
      "[Backup] The backup storage at {} cannot be reached yet: connection refused; trying again in ", refusing);
  for (const std::optional<std::string>& snapshot :
       {std::optional<std::string>(), std::optional<std::string>("0a1b2c3d")}) {
    SCOPED_TRACE(snapshot.value_or("latest"));
    forget_messages();
    auto made = settings("unused", folder);
    made.config.repo = "rest:https://" + refusing + "/r/";
    run(made, "restore", snapshot);

    const auto lines = console();
    const auto retries =
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(told); });
    EXPECT_GT(retries, 0) << ::testing::PrintToString(lines);
    const auto errors = broadcast("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "The world could not be restored from its backup: " + gave_up);
    {
      std::lock_guard guard(host.lock);
      EXPECT_EQ(host.finished, std::vector<std::string>{"s1"});
    }
    EXPECT_EQ(folder_as_played(folder), before);
    EXPECT_FALSE(repository_give_up(reports, RepositoryWork::restore, "s1"));
  }
}

TEST_F(RestoreWorld, ASnapshotThatCannotBeRestoredIsRefused) {
  // restic's answer for a snapshot of the whole disk.
  const std::string root_id(64, 'c');
  test::write_executable(dir / "root-restic",
                         "#!/bin/sh\n[ \"$1\" = snapshots ] || exit 1\n"
                         "echo '[{\"id\":\"" +
                             root_id +
                             "\",\"paths\":[\"/"
                             "\"],\"hostname\":\"laptop\",\"time\":\"2026-01-01T00:00:00Z\"}]'\n");
  const fs::path folder = dir / "server";
  make_server_folder(folder, "local");
  const auto before = folder_as_played(folder);
  const std::pair<std::string, std::string> cases[] = {
      {"1234567", "restic restore: the repository has no such snapshot"},
      {root_id, "This backup does not contain a server folder to restore."},
  };
  for (const auto& [snapshot, error] : cases) {
    forget_messages();
    auto made = settings("r", folder);
    made.restic_path = (dir / "root-restic").string();

    run(made, "restore", snapshot);

    EXPECT_EQ(folder_as_played(folder), before) << snapshot;
    std::lock_guard guard(host.lock);
    EXPECT_EQ(host.finished.size(), 1u) << snapshot;
    ASSERT_EQ(host.replies.size(), 1u) << snapshot;
    EXPECT_EQ(host.replies[0].second["message"], "The world could not be restored from its backup: " + error);
  }
}

TEST_F(RestoreWorld, ABlankSnapshotFollowsTheRulesOfTheLatest) {
  const fs::path folder = dir / "server";
  make_server_folder(folder, "saved");
  test::restic_init_repository(restic_config("r"));
  (void)backup("r", folder, "laptop");
  make_server_folder(folder, "local");

  run(settings("r", folder), "restore", "   ");

  EXPECT_EQ(test::read_file(folder / "world" / "level.dat"), "level saved");
  EXPECT_EQ(console(false), (std::vector<std::string>{restore_other_device_line, "[Backup] World restored."}));
  std::lock_guard guard(host.lock);
  EXPECT_EQ(host.results.size(), 1u);
}

TEST_F(RestoreWorld, AServerFolderAwayFromItsRecordedPathIsFoundInTheSnapshot) {
  // A snapshot whose first path is not where a folder lies in the tree, as when its paths
  // were written with backslashes: its "srv" is found below another path.
  const fs::path snapped = dir / "snap";
  make_server_folder(snapped / "b" / "srv", "found");
  restore_put(snapped / "a\\srv" / "decoy.txt", "decoy");
  test::restic_init_repository(restic_config("moved"));
  const std::string moved = backup("moved", snapped / "b" / "srv", "laptop", {(snapped / "a\\srv").string()});
  const fs::path folder = dir / "server";
  make_server_folder(folder, "local");

  run(settings("moved", folder), "restore", moved);

  EXPECT_EQ(test::read_file(folder / "world" / "level.dat"), "level found");
  EXPECT_FALSE(fs::exists(folder / "decoy.txt"));
  const auto lines = console(false);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Backup] Rolling back to snapshot " + moved + "\u2026",
                                             "[Backup] Rollback complete."}));
  std::lock_guard guard(host.lock);
  EXPECT_EQ(host.results.size(), 1u);
}

TEST_F(RestoreWorld, WhatAnInterruptedRestoreLeftIsRepairedFirst) {
  struct Case {
    std::string name;
    bool roll_back;
    std::string level;
  };
  test::restic_init_repository(restic_config("r"));
  const fs::path source = dir / "source";
  make_server_folder(source, "saved");
  const std::string id = backup("r", source, "dev1");
  const Case cases[] = {
      {"a start that restores nothing", false, "level set aside"},
      {"a roll-back", true, "level saved"},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / (c.roll_back ? "rolled" : "started");
    make_server_folder(folder, "set aside");
    fs::rename(folder / "world", folder / "world.vantrel-replaced");
    restore_put(folder / "world_nether.vantrel-restoring" / "DIM-1" / "half.mca", "half");
    forget_messages();

    run(settings("r", folder), c.roll_back ? "restore" : "start",
        c.roll_back ? std::optional<std::string>(id) : std::nullopt);

    EXPECT_EQ(test::read_file(folder / "world" / "level.dat"), c.level) << c.name;
    EXPECT_FALSE(fs::exists(folder / "world.vantrel-replaced")) << c.name;
    EXPECT_FALSE(fs::exists(folder / "world_nether.vantrel-restoring")) << c.name;
    std::lock_guard guard(host.lock);
    EXPECT_EQ(host.results.size(), 1u) << c.name;
  }
}

TEST_F(RestoreWorld, AJournalItCannotActOnEndsTheRestoreSayingWhatThePersonCanDo) {
  const std::pair<std::string, std::string> journals[] = {
      {"one that does not read", "{"},
      {"one that does not say what its restore made",
       R"({"state":"placing","units":[{"path":"world","staged":"world.vantrel-restoring"}]})"},
      {"one Vantrel did not seal", ""},
  };
  for (const auto& [name, text] : journals) {
    const fs::path folder = dir / "server";
    fs::remove_all(folder);
    make_server_folder(folder, "live");
    if (text.empty()) {
      restore_put(folder / ".vantrel-restore-journal.json", R"({"state":"complete","units":[]})");
    } else {
      test::plant_sealed_journal(folder, text);
    }
    const auto before = folder_as_played(folder);
    forget_messages();

    run(settings("r", folder), "restore", std::nullopt);

    EXPECT_EQ(folder_as_played(folder), before) << name;
    std::lock_guard guard(host.lock);
    ASSERT_EQ(host.replies.size(), 1u) << name;
    EXPECT_EQ(host.replies[0].second["message"],
              "The world could not be restored from its backup: An earlier restore of this server folder was "
              "interrupted and could not be undone, so nothing more was changed. Check the world in " +
                  folder.string() +
                  ", then move .vantrel-restore-journal.json out of that folder to use the folder as it is.")
        << name;
  }
}

TEST_F(RestoreWorld, AGameWhoseWorldIsItsSavesIsRolledBackWhole) {
  test::restic_init_repository(restic_config("r"));
  const fs::path folder = dir / "server";
  // As the runner records the descriptor's save paths at each start.
  restore_put(folder / ".vantrel-saves.json", R"({"paths":["saves/0"]})");
  restore_put(folder / "saves" / "0" / "Level.sav", "level v1");
  restore_put(folder / "saves" / "0" / "Players" / "p1.sav", "p1 v1");
  const auto saved = test::tree_snapshot(folder / "saves" / "0");
  const std::string first = backup("r", folder, "dev1");
  restore_put(folder / "saves" / "0" / "Level.sav", "level v2");
  restore_put(folder / "saves" / "0" / "Players" / "p2.sav", "joined after the snapshot");

  run(settings("r", folder), "restore", first);

  EXPECT_EQ(test::tree_snapshot(folder / "saves" / "0"), saved);
  EXPECT_EQ(console(false).back(), "[Backup] Rollback complete.");
}

TEST_F(RestoreWorld, AWorldSetAsideBesideALiveOneIsNeverDeleted) {
  // A restore of an earlier version was killed between its renames and a start made a
  // new world: the one set aside may be the only copy of the player's world.
  test::restic_init_repository(restic_config("r"));
  const fs::path folder = dir / "server";
  make_server_folder(folder, "v1");
  const std::string first = backup("r", folder, "dev1");
  make_server_folder(folder, "fresh");
  restore_put(folder / "world.vantrel-replaced" / "level.dat", "the only copy");

  run(settings("r", folder), "restore", first);

  EXPECT_EQ(test::read_file(folder / "world" / "level.dat"), "level v1");
  EXPECT_EQ(test::read_file(folder / "world.vantrel-replaced" / "level.dat"), "the only copy");
  const auto lines = console(false);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Backup] An older world set aside by an interrupted restore is kept at " +
                          (folder / "world.vantrel-replaced").string() + "."),
            lines.end())
      << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(RestoreWorld, AFailureAfterTheWorldWasSwappedPutsEverythingBack) {
  test::restic_init_repository(restic_config("r"));
  const fs::path folder = dir / "server";
  make_server_folder(folder, "v1");
  const std::string first = backup("r", folder, "dev1");
  make_server_folder(folder, "v2");
  restore_put(folder / "world" / "unsaved.dat", "unsaved");
  const auto before = folder_as_played(folder);
  // The disk fills up once the world folders are in place and the first file is next.
  bool failed = false;
  supervisor::restic::set_restore_step_hook([&](std::string_view step, const fs::path& path) -> std::error_code {
    if (failed || step != "place" || path.filename() != "ops.json") return {};
    failed = true;
    return std::make_error_code(std::errc::io_error);
  });

  run(settings("r", folder), "restore", first);
  supervisor::restic::set_restore_step_hook(nullptr);

  ASSERT_TRUE(failed);
  EXPECT_EQ(folder_as_played(folder), before);
  std::lock_guard guard(host.lock);
  ASSERT_EQ(host.replies.size(), 1u);
  const std::string message = host.replies[0].second["message"];
  EXPECT_TRUE(
      message.starts_with("The world could not be restored from its backup: The restored world could not be "
                          "put in place: "))
      << message;
  EXPECT_TRUE(message.ends_with("Input/output error. The world was left as it was.")) << message;
}

TEST_F(RestoreWorld, AToolsLongOutputIsCutToItsFirstLine) {
  test::restic_init_repository(restic_config("r"));
  const fs::path folder = dir / "server";
  make_server_folder(folder, "v1");
  const std::string first = backup("r", folder, "dev1");
  // A tar that fails on every file of a large world, and loses one.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  test::write_executable(bin / "tar",
                         "#!/bin/sh\n/usr/bin/tar \"$@\"\ni=0\nwhile [ $i -lt 3000 ]; do\n"
                         "  echo \"tar: ./world/region/r.$i.mca: Cannot write: No space left on device\" >&2\n"
                         "  i=$((i + 1))\ndone\nrm -f \"$5/world/level.dat\"\nexit 2\n");
  const char* path = ::getenv("PATH");
  test::ScopedEnv search_path("PATH", bin.string() + ":" + (path != nullptr ? path : ""));

  run(settings("r", folder), "restore", first);

  const std::string first_line = "tar: ./world/region/r.0.mca: Cannot write: No space left on device";
  {
    std::lock_guard guard(host.lock);
    ASSERT_EQ(host.replies.size(), 1u);
    const std::string message = host.replies[0].second["message"];
    EXPECT_TRUE(message.starts_with("The world could not be restored from its backup: restic restore is incomplete: "))
        << message.substr(0, 300);
    EXPECT_TRUE(message.ends_with(first_line)) << message.substr(0, 300);
    EXPECT_LT(message.size(), 300u);
  }
  const auto states = posted_states(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0]["error"].get<std::string>().ends_with(first_line));
  EXPECT_LT(states[0]["error"].get<std::string>().size(), 300u);
}

TEST_F(RestoreWorld, ARestoreWithoutBytesReportsNoDurationOrSpeed) {
  const fs::path source = dir / "source";
  restore_put(source / "world" / "level.dat", "");
  restore_put(source / "world" / "session.lock", "");
  test::restic_init_repository(restic_config("r"));
  const std::string id = backup("r", source, "dev1");
  const fs::path folder = dir / "server";
  make_server_folder(folder, "local");

  run(settings("r", folder), "restore", id);

  EXPECT_EQ(test::read_file(folder / "world" / "level.dat"), "");
  EXPECT_EQ(console(), (std::vector<std::string>{"[Backup] Rolling back to snapshot " + id + "\u2026",
                                                 "[Backup] Rollback complete."}));
  const auto complete = broadcast("restore-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["bytes"], 0);
  EXPECT_EQ(complete[0]["seconds"], 0.0);
  const auto states = posted_states(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["state"], "complete");
  EXPECT_EQ(states[0]["duration_seconds"], 0.0);
  EXPECT_FALSE(states[0].contains("speed_bps"));
}

TEST(RestoreProgressLines, OneLinePerWholePercentWithTheRecentSpeed) {
  RestoreProgress progress;
  std::vector<std::string> lines;
  progress.console_line = [&](std::string_view line) { lines.emplace_back(line); };
  const auto t0 = std::chrono::steady_clock::now();
  struct Report {
    std::chrono::milliseconds at;
    double fraction;
    std::uint64_t done;
    std::optional<std::string> line;
  };
  const Report reports[] = {
      {0ms, 0.5, 0, std::nullopt},  // nothing copied yet
      {0ms, 0.104, 1'040'000, "Downloading world\u2026 10% (1 / 10 MB)"},
      {500ms, 0.109, 1'090'000, std::nullopt},
      {999ms, 0.110, 1'100'000, "Downloading world\u2026 11% (1 / 10 MB)"},  // the oldest is not a second
                                                                             // old
      {1000ms, 0.3, 3'040'000, "Downloading world\u2026 30% (3 / 10 MB) \u2014 2.0 MB/s"},
      // Samples more than two seconds old are dropped; exactly two seconds is kept.
      {3000ms, 0.5, 5'040'000, "Downloading world\u2026 50% (5 / 10 MB) \u2014 1.0 MB/s"},
      {3000ms, std::nan(""), 5'050'000, std::nullopt},
  };
  for (const auto& report : reports) {
    const std::size_t before = lines.size();
    restore_progress(progress, supervisor::restic::ResticProgress{report.fraction, report.done, 10'000'000},
                     t0 + report.at);
    if (report.line) {
      ASSERT_EQ(lines.size(), before + 1) << *report.line;
      EXPECT_EQ(lines.back(), *report.line);
    } else {
      EXPECT_EQ(lines.size(), before) << report.at.count();
    }
  }
  EXPECT_EQ(progress.bytes_restored.load(), 5'050'000u);
  std::lock_guard guard(progress.started_lock);
  EXPECT_EQ(progress.started, t0);
}

TEST(RestoreScratchFolder, LiesBesideTheServerFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/games/alpha", "/srv/games/.alpha.restoring"},
      {"/srv/games/alpha/", "/srv/games/.alpha.restoring"},
      {"alpha", ".alpha.restoring"},
  };
  for (const auto& [server, scratch] : cases) EXPECT_EQ(restore_scratch_folder(server), fs::path(scratch)) << server;
}

}  // namespace
}  // namespace vantrel::game::host_reports
