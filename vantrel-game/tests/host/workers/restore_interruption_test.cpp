// A roll-back killed at each of its renames and in the middle of the files it writes, then
// the next start of the server through a real host and its real worker: with the device's
// credentials (the host's restore job looks at the folder first) and without them (the
// worker alone). The server starts with the world as it was or the world restored, byte
// for byte, never a mix of the two.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/children/command.hpp"
#include "supervisor/restic/runner.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/rest_server.hpp"
#include "support/restic_fixture.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using Tree = std::map<std::string, std::string>;

void interruption_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// Six copy buffers of bytes that differ from one version to the next all the way through.
std::string interruption_jar(char version) {
  std::string bytes(1536 * 1024, version);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  return bytes;
}

// A Minecraft server folder of one version; the first has a configuration folder more.
void make_version(const fs::path& folder, char version) {
  interruption_put(folder / "server.properties", fmt::format("level-name=world\nmotd={}\n", version));
  interruption_put(folder / "world" / "level.dat", fmt::format("level {}", version));
  interruption_put(folder / "world" / "region" / "r.0.0.mca", std::string(200'000, version));
  interruption_put(folder / "world_nether" / "DIM-1" / "r.0.0.mca", fmt::format("nether {}", version));
  interruption_put(folder / "ops.json", fmt::format("[\"{}\"]", version));
  interruption_put(folder / "mods" / "a.jar", interruption_jar(version));
  if (version == '1') interruption_put(folder / "config" / "new.toml", "new");
}

// A new repository with a backup of version 1 of the folder (its snapshot is returned), and
// the folder turned into version 2 since.
std::string back_up_version_one_then_make_two(const supervisor::restic::ResticConfig& config, const fs::path& source) {
  test::restic_init_repository(config);
  make_version(source, '1');
  std::string first = test::restic_backup_folder(config, source, {"--host", "D"});
  fs::remove_all(source);
  make_version(source, '2');
  return first;
}

// The folder as the world and its files are compared: without the files of the system
// and of the fixture game's own start.
Tree world_of(const fs::path& folder) {
  Tree tree = test::tree_snapshot(folder);
  for (const char* own :
       {".vantrel-server.lock", ".vantrel-server-owner", ".vantrel-restore.json", "server.cfg", "eula.txt"}) {
    tree.erase(own);
  }
  return tree;
}

// What stands at the paths the restore replaces, as the table in the test's output shows
// it: "old", "new", "-" (nothing) or "part" (anything else).
std::string describe(const Tree& now, const Tree& before, const Tree& after) {
  std::string text;
  for (const char* path :
       {"world/level.dat", "world_nether/DIM-1/r.0.0.mca", "ops.json", "mods/a.jar", "config/new.toml"}) {
    const auto at = [&](const Tree& tree) {
      const auto found = tree.find(path);
      return found == tree.end() ? std::string("-") : found->second;
    };
    const std::string value = at(now);
    const std::string said = value == at(before) ? "old" : value == at(after) ? "new" : value == "-" ? "-" : "part";
    text += fmt::format(" {}={}", path, said);
  }
  return text;
}

struct KillPoint {
  std::string name;
  std::vector<std::string> stop;  // the step, the end of its path, which one; none: no kill
  bool restored = false;          // the next start finds the restored world
};

TEST(InterruptedRestore, TheNextStartHasEitherWorldWithOrWithoutCredentials) {
  test::RestServer server;
  test::HttpFixture service;
  test::TempDir dir;
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  const fs::path source = dir / "source";
  const std::string first = back_up_version_one_then_make_two(config, source);
  (void)test::restic_backup_folder(config, source, {"--host", "D"});
  // Played since the last backup.
  interruption_put(source / "world" / "unsaved.dat", "unsaved");
  interruption_put(source / "local.txt", "mine");
  const Tree before = world_of(source);

  const std::vector<KillPoint> points = {
      {"while the new copies are made empty", {"stage", "/world_nether.vantrel-restoring", "1"}, false},
      {"before the new copies are recorded", {"journal", ".vantrel-restore-journal.json", "2"}, false},
      {"in the middle of writing the new mods/a.jar", {"stage", "mods/a.jar.vantrel-restoring", "4"}, false},
      {"before the world is set aside", {"set aside", "/world", "1"}, false},
      {"between the world's two renames", {"place", "/world", "1"}, false},
      {"between world_nether's two renames", {"place", "/world_nether", "1"}, false},
      {"before mods/a.jar is set aside", {"set aside", "mods/a.jar", "1"}, false},
      {"between mods/a.jar's two renames", {"place", "mods/a.jar", "1"}, false},
      {"before the new config folder is placed", {"place", "/config", "1"}, false},
      {"before the restore is recorded complete", {"journal", ".vantrel-restore-journal.json", "3"}, false},
      {"while the old copies are removed", {"clean", "world.vantrel-replaced", "1"}, true},
      {"never (the restore completes)", {}, true},
  };
  std::optional<Tree> after;
  std::vector<std::string> killed_states(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // A restore killed in a folder of its own for each next start: a copy of a killed
    // folder would hold other files than those its journal recorded.
    for (const char* prefix : {"a", "b"}) {
      const fs::path folder = dir / fmt::format("{}{}", prefix, i);
      fs::copy(source, folder, fs::copy_options::recursive);
      supervisor::ChildCommand command;
      command.program = test::test_program("restore_job_child");
      command.args = {folder.string(), server.repository("r1"), (dir / "cache").string(), first};
      command.args.insert(command.args.end(), points[i].stop.begin(), points[i].stop.end());
      const auto run = supervisor::capture_output(std::move(command));
      ASSERT_TRUE(run);
      if (points[i].stop.empty()) {
        ASSERT_TRUE(WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0) << run->stderr_text;
        ASSERT_NE(run->stdout_text.find("Rollback complete."), std::string::npos) << run->stdout_text;
        after = world_of(folder);
      } else {
        ASSERT_TRUE(WIFSIGNALED(run->wait_status) && WTERMSIG(run->wait_status) == SIGKILL)
            << points[i].name << "\n"
            << run->stdout_text << run->stderr_text;
      }
    }
    const Tree killed = world_of(dir / fmt::format("a{}", i));
    // Both kills left the same files; only the journals differ, in the numbers of the copies.
    const auto without_journal = [](Tree tree) {
      tree.erase(".vantrel-restore-journal.json");
      return tree;
    };
    EXPECT_EQ(without_journal(world_of(dir / fmt::format("b{}", i))), without_journal(killed)) << points[i].name;
    killed_states[i] = killed == before ? " as it was" : "";
  }
  ASSERT_TRUE(after);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (killed_states[i].empty()) killed_states[i] = describe(world_of(dir / fmt::format("a{}", i)), before, *after);
  }

  for (std::size_t i = 0; i < points.size(); ++i) {
    for (const char* report : {"backup-state", "state"}) {
      service.route(fmt::format("/api/server/a{}/{}/", i, report),
                    [](const test::FixtureRequest&) { return test::FixtureReply::text(201, ""); });
    }
  }
  struct NextStart {
    std::string prefix;
    bool credentials;
    std::optional<test::HostProcess> process;
    std::optional<test::HostClient> client;
  };
  NextStart starts[] = {{"a", true, std::nullopt, std::nullopt}, {"b", false, std::nullopt, std::nullopt}};
  for (auto& start : starts) {
    start.process = test::HostProcess::start(dir / ("host-" + start.prefix));
    ASSERT_TRUE(start.process->wait_listening());
    start.client = test::HostClient::connect(dir / ("host-" + start.prefix) / "host.sock");
    ASSERT_TRUE(start.client);
    if (start.credentials) {
      start.client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
      ASSERT_TRUE(start.client->event_of("ready"));
      start.client->send(
          Value{{"cmd", "credentials"}, {"deviceId", "D"}, {"apiUrl", service.url("")}, {"deviceToken", "token"}});
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      testing::FixtureGame game;
      game.port = test::free_loopback_port();
      game.args = {"--ready-line", "Server ready"};
      const fs::path folder = dir / fmt::format("{}{}", start.prefix, i);
      // A runtime each: a game's runtime serves one run at a time.
      const fs::path runtime = dir / fmt::format("runtime-{}{}", start.prefix, i);
      testing::install_fixture_runtime(runtime, "fixture");
      start.client->send(Value{
          {"cmd", "start"},
          {"serverId", fmt::format("{}{}", start.prefix, i)},
          {"descriptor", testing::fixture_game_descriptor(game)},
          {"serverDir", folder.string()},
          {"runtimeRoot", runtime.string()},
          {"serverName", "Test"},
          {"licenceAccepted", true},
          {"runtimeFetched", true},
          {"secrets", {{"adminPassword", "open-sesame"}}},
          {"workingDir", folder.string()},
          {"backup",
           {{"config", {{"repo", server.repository("r1")}, {"restic_password", test::test_repository_password}}},
            {"resticPath", "restic"},
            {"cacheDir", (dir / "cache").string()}}},
          {"restore", Value::object()},
      });
    }
  }

  std::map<std::string, std::string> outcome;  // server id → "old", "restored" or "MIXED"
  for (auto& start : starts) {
    std::set<std::string> started;
    while (started.size() < points.size()) {
      auto event = start.client->next_event(std::chrono::seconds(120));
      ASSERT_TRUE(event) << "servers started: " << started.size();
      const std::string kind = (*event)["event"];
      ASSERT_NE(kind, "server-crashed") << event->dump();
      ASSERT_NE(kind, "error") << event->dump();
      if (kind != "server-started") continue;
      const std::string id = (*event)["serverId"];
      // The world the server runs on.
      const Tree world = world_of(dir / id);
      outcome[id] = world == before ? "old" : world == *after ? "restored" : "MIXED";
      started.insert(id);
    }
  }

  std::cout << "| killed | folder after the kill | next start with credentials | without |\n";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::string expected = points[i].restored ? "restored" : "old";
    std::cout << fmt::format("| {} |{} | {} | {} |\n", points[i].name, killed_states[i], outcome[fmt::format("a{}", i)],
                             outcome[fmt::format("b{}", i)]);
    EXPECT_EQ(outcome[fmt::format("a{}", i)], expected) << "with credentials, killed " << points[i].name;
    EXPECT_EQ(outcome[fmt::format("b{}", i)], expected) << "without credentials, killed " << points[i].name;
  }
  for (auto& start : starts) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      start.client->send(Value{{"cmd", "stop"}, {"serverId", fmt::format("{}{}", start.prefix, i)}});
    }
  }
}

// A restore killed between the world's two renames leaves the world set aside at
// world.vantrel-replaced, a new copy of each path it replaces beside it (mods/a.jar's
// inside mods), and its journal. A journal refused for its seal (here: the key that checks
// it can be read by others) keeps the server from starting and changes nothing; the
// sentence names where the world is and says first how to make the key trusted. Each way
// it gives brings the folder back whole, byte for byte: the key made trusted again with the
// sentence's own command, the repair undoes the restore; the journal moved out, the next
// start puts the world back and removes what the restore left half made.
TEST(InterruptedRestore, EachWayTheSentenceOfARefusedJournalGivesLeadsBackToTheWholeFolder) {
  test::RestServer server;
  test::TempDir dir;
  const auto config = test::rest_restic_config(server, "r1", dir / "cache");
  const fs::path source = dir / "source";
  const std::string first = back_up_version_one_then_make_two(config, source);
  interruption_put(source / "world" / "unsaved.dat", "unsaved");
  const Tree before = world_of(source);
  // The user's state folder, where the key lives, for every process of this test.
  const fs::path state = dir / "state";
  const fs::path key = state / "vantrel" / "record.key";

  for (const char* name : {"key", "moved"}) {
    const fs::path folder = dir / name;
    fs::copy(source, folder, fs::copy_options::recursive);
    supervisor::ChildCommand command;
    command.program = test::test_program("restore_job_child");
    command.args = {folder.string(), server.repository("r1"), (dir / "cache").string(), first, "place", "/world", "1"};
    command.env_changes["XDG_STATE_HOME"] = state.string();
    const auto run = supervisor::capture_output(std::move(command));
    ASSERT_TRUE(run);
    ASSERT_TRUE(WIFSIGNALED(run->wait_status) && WTERMSIG(run->wait_status) == SIGKILL) << run->stderr_text;
    ASSERT_FALSE(fs::exists(folder / "world")) << name;
    ASSERT_TRUE(fs::exists(folder / "world.vantrel-replaced" / "level.dat")) << name;
    ASSERT_TRUE(fs::exists(folder / "mods" / "a.jar.vantrel-restoring")) << name;
  }
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);

  test::HostProcess host = test::HostProcess::start(dir / "host", {}, {{"XDG_STATE_HOME", state.string()}});
  ASSERT_TRUE(host.wait_listening());
  auto client = test::HostClient::connect(dir / "host" / "host.sock");
  ASSERT_TRUE(client);
  client->send(R"({"cmd":"hello","protocol":1,"observer":true})");
  ASSERT_TRUE(client->event_of("ready"));
  const auto start = [&](const std::string& name) {
    testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.args = {"--ready-line", "Server ready"};
    const fs::path runtime = dir / ("runtime-" + name);
    testing::install_fixture_runtime(runtime, "fixture");
    client->send(Value{{"cmd", "start"},
                       {"serverId", name},
                       {"descriptor", testing::fixture_game_descriptor(game)},
                       {"serverDir", (dir / name).string()},
                       {"runtimeRoot", runtime.string()},
                       {"serverName", "Test"},
                       {"licenceAccepted", true},
                       {"runtimeFetched", true},
                       {"secrets", {{"adminPassword", "open-sesame"}}}});
  };
  // The server's first event of those that end a start: server-started or the error.
  const auto outcome = [&](const std::string& name) -> std::optional<Value> {
    while (auto event = client->next_event(std::chrono::seconds(120))) {
      const std::string kind = (*event)["event"];
      if (event->value("serverId", "") == name && (kind == "server-started" || kind == "error")) return event;
    }
    return std::nullopt;
  };
  // The whole folder, but for the claim a start takes on it.
  const auto whole = [&](const std::string& name) {
    Tree tree = test::tree_snapshot(dir / name);
    for (const char* claim : {".vantrel-server.lock", ".vantrel-server-owner"}) tree.erase(claim);
    return tree;
  };

  for (const std::string name : {"key", "moved"}) {
    const fs::path folder = dir / name;
    const Tree killed = whole(name);
    start(name);
    const auto refused = outcome(name);
    ASSERT_TRUE(refused) << name;
    ASSERT_EQ((*refused)["event"], "error") << refused->dump();
    EXPECT_EQ((*refused)["message"],
              "A restore of this server's world was interrupted and what it left could not be put right (the record "
              "of an interrupted restore, " +
                  (folder / ".vantrel-restore-journal.json").string() +
                  ", cannot be used: its seal cannot be checked: " + key.string() +
                  " can be read or changed by other users, so it is not trusted as Vantrel's key (if Vantrel made "
                  "it, let only you read and change it with chmod 600 " +
                  key.string() +
                  "; if not, remove it, and Vantrel makes a new one, but no longer acts on what this one sealed)). "
                  "The server was not started, so that it does not run on part of a world. Once the key is trusted "
                  "again, try again: Vantrel then puts the interrupted restore right. Otherwise check the world in " +
                  (folder / "world.vantrel-replaced").string() +
                  ", where the interrupted restore set it aside, then move .vantrel-restore-journal.json out of " +
                  folder.string() + " to use the folder as it is: Vantrel then puts the world back in its place first.")
        << name;
    EXPECT_EQ(whole(name), killed) << name;
  }

  // The way without the journal, while the key is still not trusted.
  fs::rename(dir / "moved" / ".vantrel-restore-journal.json", dir / "journal-moved-out.json");
  start("moved");
  const auto moved = outcome("moved");
  ASSERT_TRUE(moved);
  ASSERT_EQ((*moved)["event"], "server-started") << moved->dump();
  EXPECT_EQ(world_of(dir / "moved"), before);

  // The key made trusted by the command the sentence gives.
  supervisor::ChildCommand shell;
  shell.program = "/bin/sh";
  shell.args = {"-c", "chmod 600 " + key.string()};
  ASSERT_TRUE(supervisor::capture_output(std::move(shell)));
  start("key");
  const auto undone = outcome("key");
  ASSERT_TRUE(undone);
  ASSERT_EQ((*undone)["event"], "server-started") << undone->dump();
  EXPECT_EQ(world_of(dir / "key"), before);
  EXPECT_FALSE(fs::exists(dir / "key" / ".vantrel-restore-journal.json"));

  for (const char* name : {"key", "moved"}) client->send(Value{{"cmd", "stop"}, {"serverId", name}});
}

}  // namespace
}  // namespace vantrel::game::host
