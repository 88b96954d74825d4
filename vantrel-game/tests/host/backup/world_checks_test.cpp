// The looks at a server's world that a backup passes before restic reads it and after,
// through whole backups against a real restic REST server.
#include "game/host/backup/world_checks.hpp"

#include <gtest/gtest.h>

#include "support/backup_run_fixture.hpp"

namespace vantrel::game::host_reports {
namespace {

using namespace backup_run;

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
// a bind mount of the same disk keeps its device. A folder of the world mounted over another
// that the look meets after it (`world/region` over the nether's regions), or a file mounted
// over `level.dat` or a region file, leaves no mount that the look after the read enters or
// records: what restic read is held against what the first look saw, name by name, and the
// backup fails naming the part. Before, those backups were `complete`, holding the
// overworld's regions twice and the nether's not at all, or the other file. Each case runs in
// a copy of this program in a private mount namespace (`unshare`), and is skipped where none
// can be made.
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
  const auto put_sentence = [](std::string_view part) {
    return fmt::format(
        "This server was not backed up: another file or folder was put at part of its world ({}) while the backup "
        "read it, so the backup would hold that in its place. Try again.",
        part);
  };
  struct Case {
    std::string name;
    std::string part;  // below the server folder
    bool disk;         // a tmpfs is mounted there first, and unmounted; else `source` bind-mounted over it
    std::string sentence;
    std::string source = {};  // below the server folder; the other folder when empty
  };
  const Case cases[] = {
      {"a disk unmounted from under world/region", "world/region", true,
       "This server was not backed up: the disk that holds part of its world (world/region) was disconnected while "
       "the backup read it, so the backup would hold what was left in its place. Connect the disk again, and try "
       "again."},
      {"a folder of the same disk bind-mounted over world/region", "world/region", false,
       mounted_sentence("world/region")},
      {"a folder of the same disk bind-mounted over world", "world", false, mounted_sentence("world")},
      {"a folder of the world bind-mounted over another the look meets after it", "world_nether/DIM-1/region", false,
       put_sentence("world_nether/DIM-1/region"), "world/region"},
      {"a file bind-mounted over level.dat", "world/level.dat", false, put_sentence("world/level.dat"),
       "../other-folder/r.9.9.mca"},
      {"a region file of the world bind-mounted over another", "world/region/r.0.0.mca", false,
       put_sentence("world/region/r.0.0.mca"), "world_nether/DIM-1/region/r.0.0.mca"},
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
    backup_put_file(folder / "world_nether" / "DIM-1" / "region" / "r.0.0.mca", std::string(6000, 'n'));
    const std::string repository = fmt::format("mounted{}", i);
    const auto config = test::rest_restic_config(server, repository, dir / "cache");
    test::restic_init_repository(config);
    const fs::path result = dir / fmt::format("result{}.json", i);
    const fs::path wrapper = dir / fmt::format("restic-mounting{}", i);
    const std::string part = (folder / c.part).string();
    const std::string source = c.source.empty() ? other.string() : (folder / c.source).string();
    const std::string change =
        c.disk ? fmt::format("umount '{}'", part) : fmt::format("mount --bind '{}' '{}'", source, part);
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

}  // namespace
}  // namespace vantrel::game::host_reports
