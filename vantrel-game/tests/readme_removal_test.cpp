// The README's commands that remove what the program leaves on a computer ("What it
// writes, and how to remove it"), run word for word by bash and by dash on a home folder
// of the test's own, after the program, restic and the build's tools have written there
// what the README says they write: nothing of it is left, and nothing else is removed. The
// folders requests name are all among what it says the program writes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/backup/state.hpp"
#include "game/host/instance/discovery.hpp"
#include "game/host/instance/folder.hpp"
#include "game/host/listen.hpp"
#include "game/host/reports/unsent_backup_reports.hpp"
#include "game/host/workers/game_leftovers.hpp"
#include "game/host/workers/server_record.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/build_id.hpp"
#include "supervisor/files/state_folder.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/records/key.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game {
namespace {

namespace fs = std::filesystem;

// The README's block of removal commands: the indented lines after "To remove it all".
std::string readme_removal_block() {
  const std::string readme = test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "README.md");
  const std::size_t intro = readme.find("\nTo remove it all");
  if (intro == std::string::npos) return {};
  std::istringstream lines(readme.substr(intro));
  std::string block;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      break;
    }
  }
  return block;
}

// Every path below `folder`, the folder itself included.
std::set<fs::path> paths_below(const fs::path& folder) {
  std::set<fs::path> paths;
  if (!fs::exists(fs::symlink_status(folder))) return paths;
  paths.insert(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.insert(entry.path());
  return paths;
}

// A crash report as the host's panic hook leaves it, in a process that panics.
fs::path panic_file(const fs::path& crashes) {
  supervisor::ChildCommand panics;
  panics.program = test::test_program("panic_child");
  panics.args = {crashes.string(), "boom", "1"};
  panics.stdin_mode = supervisor::Stdio::null;
  panics.stdout_mode = supervisor::Stdio::pipe;
  panics.stderr_mode = supervisor::Stdio::pipe;
  auto panicked = supervisor::capture_output(panics);
  EXPECT_TRUE(panicked.has_value() && WIFSIGNALED(panicked->wait_status));
  for (const auto& entry : fs::directory_iterator(crashes / "app-errors")) return entry.path();
  ADD_FAILURE() << "no crash report in " << crashes;
  return {};
}

// Everything the host writes in its folder, each by the host's own code where a test can
// run it (the crash report `panicked` by its panic hook), with what a host killed in the
// middle of its writes leaves: the paths it made.
std::vector<fs::path> write_host_files(const fs::path& folder, const fs::path& panicked) {
  const std::set<fs::path> before = paths_below(folder);
  {
    auto lock = host::try_host_lock(folder);
    EXPECT_TRUE(lock.has_value() && lock->has_value()) << (lock ? "" : lock.error());
  }
  host::write_pid_file(folder);
  host::write_waiting_file(folder);
  auto discovery = host::write_discovery(folder, host::Discovery{(folder / "host.sock").string(), 4242, "build"});
  EXPECT_TRUE(discovery.has_value()) << (discovery ? "" : discovery.error());
  std::map<std::string, host::ServerRecord> servers;
  servers["s"].game_folder = "/srv/s";
  host::record_game_folders(folder, servers);
  // Where its path would not fit in an address, a host has no socket either.
  auto socket = host::host_listen(folder);
  EXPECT_TRUE(socket.has_value() || (folder / "host.sock").native().size() >= sizeof(sockaddr_un::sun_path))
      << (socket ? "" : socket.error());
  for (const fs::path& name : {fs::path("host.json"), fs::path(host::kGameFoldersFile)}) {
    test::write_file(supervisor::atomic_temporary_path(folder / name), "cut short");
  }
  // Crash reports waiting to be sent, and the temporaries of both writers, named as they
  // name them.
  const fs::path reports = folder / "crashes/app-errors";
  fs::create_directories(reports);
  fs::copy_file(panicked, reports / panicked.filename());
  test::write_file(reports / "stash-1700000000123456789-0.json", "{}");
  test::write_file(supervisor::atomic_temporary_path(reports / "stash-1700000000123456789-1.json"), "{");
  test::write_file(reports / ".panic-1700000000.4242.4243.tmp", "boom");
  // A backup's end the service had not taken when the host exited, and a write of one cut
  // short.
  const fs::path ends = folder / host_reports::kUnsentBackupReportsFolder;
  auto kept = host_reports::keep_unsent_backup_report(
      ends, host_reports::UnsentBackupReport{"s", "device", core::backup::BackupState{}});
  EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error());
  if (kept) test::write_file(supervisor::atomic_temporary_path(*kept), "{");

  std::vector<fs::path> made;
  for (const fs::path& path : paths_below(folder)) {
    if (!before.contains(path)) made.push_back(path);
  }
  return made;
}

// The command line with which scripts/bootstrap installs the addons' headers.
std::string bootstrap_npm_line() {
  std::istringstream script(test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "scripts/bootstrap"));
  for (std::string line; std::getline(script, line);) {
    const std::size_t at = line.find("npm ci ");
    if (at == std::string::npos || line.find("echo") != std::string::npos) continue;
    std::string command = line.substr(at);
    if (const std::size_t redirect = command.find(" >&2"); redirect != std::string::npos) command.resize(redirect);
    return command;
  }
  return {};
}

// A package registry on 127.0.0.1 that serves, for each package of the repository's lock
// file, a package of that name and version made here; and the lock file that names them
// with their own checksums, for npm ci to install as the bootstrap does, from here.
struct LocalRegistry {
  test::HttpFixture fixture;
  std::string lock;

  explicit LocalRegistry(const fs::path& scratch) {
    auto locked = nlohmann::json::parse(test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "package-lock.json"));
    for (auto& [key, package] : locked["packages"].items()) {
      if (!key.starts_with("node_modules/")) continue;
      const std::string name = key.substr(std::string_view("node_modules/").size());
      const std::string version = package["version"];
      const fs::path made = scratch / name;
      fs::create_directories(made / "package");
      test::write_file(made / "package/package.json", nlohmann::json{{"name", name}, {"version", version}}.dump());
      const auto packed = test::run_program(
          "/bin/sh", {"-c", "tar -czf package.tgz package && openssl dgst -sha512 -binary package.tgz | base64 -w0"},
          {.working_dir = made, .env_changes = {}});
      EXPECT_EQ(packed.status, 0) << packed.err;
      const std::string integrity = "sha512-" + packed.out;
      const std::string tarball = fmt::format("/tarballs/{}-{}.tgz", name, version);
      fixture.route(tarball, [bytes = test::read_file(made / "package.tgz")](const test::FixtureRequest&) {
        return test::FixtureReply::text(200, bytes, "application/octet-stream");
      });
      const nlohmann::json packument = {
          {"name", name},
          {"dist-tags", {{"latest", version}}},
          {"versions",
           {{version,
             {{"name", name},
              {"version", version},
              {"dist", {{"tarball", fixture.url(tarball)}, {"integrity", integrity}}}}}}}};
      fixture.route("/" + name, [text = packument.dump()](const test::FixtureRequest&) {
        return test::FixtureReply::text(200, text, "application/json");
      });
      package["integrity"] = integrity;
    }
    lock = locked.dump(2);
  }

  [[nodiscard]] std::string address() const { return fixture.url("/"); }
};

TEST(ReadmeRemoval, TheCommandsRemoveWhatTheProgramWrote) {
  const std::string block = readme_removal_block();
  ASSERT_NE(block.find("rm -rf"), std::string::npos) << block;
  // What a first build leaves beside the program's own: ccache's cache (scripts/build
  // compiles through it) and npm's (the bootstrap's npm ci), made by the tools themselves.
  const bool ccache = ::access("/usr/bin/ccache", X_OK) == 0;
  const std::string npm_ci = bootstrap_npm_line();
  ASSERT_FALSE(npm_ci.empty()) << "scripts/bootstrap has no npm ci line";
  test::TempDir packages;
  LocalRegistry registry(packages.path());
  const std::string readme = test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "README.md");
  const std::string writes = readme.substr(readme.find("\n## What it writes, and how to remove it\n"));
  for (const std::string folder : {"`~/.cache/ccache`", "`~/.npm`"}) {
    EXPECT_NE(writes.find(folder), std::string::npos) << "What it writes names no " << folder;
  }
  // restic's repository, made once: its key takes seconds to make, and a case only opens it.
  test::TempDir repository;
  auto made =
      test::run_program("/bin/sh", {"-c", "restic -q -r repo init"},
                        {.working_dir = repository.path(), .env_changes = {{"RESTIC_PASSWORD", "not a secret"}}});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path panicked = panic_file(repository / "crashes");
  // How XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR are set: relative ones are passed
  // over by the program, as the XDG rules say.
  enum class Xdg { unset, absolute, relative };
  enum class HostDir { unset, new_folder, users_folder };  // VANTREL_HOST_DIR
  struct Case {
    std::string name;
    Xdg xdg;
    std::string home;  // below the test's folder
    HostDir host_dir;
  };
  const std::vector<Case> cases = {
      {"with the XDG folders set", Xdg::absolute, "home", HostDir::unset},
      {"with the XDG folders and a host folder set", Xdg::absolute, "home", HostDir::new_folder},
      // Only the host's own files go: the folder stays with what else the user keeps there.
      {"with a host folder the user had", Xdg::absolute, "home", HostDir::users_folder},
      {"without them", Xdg::unset, "home", HostDir::unset},
      {"with relative XDG folders", Xdg::relative, "home", HostDir::unset},
      // Its host's socket would not fit below ~/.local/state: the host's folder is ~/.vantrel-host.
      {"without them, in a home too long for the host's socket", Xdg::unset, "home-" + std::string(80, 'h'),
       HostDir::unset},
  };
  for (const std::string shell : {"/bin/bash", "/bin/dash"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shell + " " + c.name);
      test::TempDir dir;
      const fs::path home = dir / c.home;
      fs::create_directories(home);
      const auto xdg = [&](const std::string& name) -> std::optional<std::string> {
        if (c.xdg == Xdg::unset) return std::nullopt;
        return c.xdg == Xdg::absolute ? (dir / name).string() : name;
      };
      const std::map<std::string, std::optional<std::string>> env = {
          {"HOME", home.string()},
          {"XDG_CACHE_HOME", xdg("cache")},
          {"XDG_STATE_HOME", xdg("state")},
          {"XDG_RUNTIME_DIR", xdg("run")},
          {"VANTREL_HOST_DIR",
           c.host_dir != HostDir::unset ? std::optional<std::string>((dir / "host").string()) : std::nullopt},
          {"RESTIC_CACHE_DIR", std::nullopt},
          {"CCACHE_DIR", std::nullopt},
          {"CCACHE_CONFIGPATH", std::nullopt},
          // A first build in a fresh home writes its compiler cache whatever this run's own
          // build was told (CI may turn the cache off).
          {"CCACHE_DISABLE", std::nullopt},
          {"CCACHE_READONLY", std::nullopt},
          {"npm_config_cache", std::nullopt},
          {"NPM_CONFIG_CACHE", std::nullopt},
          {"npm_config_userconfig", std::nullopt},
          // The user's npm takes its packages from this registry; so does the removal.
          {"npm_config_registry", registry.address()},
      };
      if (c.xdg == Xdg::absolute) fs::create_directories(dir / "run");
      // The user's own files in the folder they named, some named like the host's.
      std::vector<fs::path> users_host_files;
      if (c.host_dir == HostDir::users_folder) {
        for (const std::string name :
             {"notes.txt", "host.notes.txt", "host.2025-taxes.ods", ".host.mine.tmp", "crashes/notes.txt",
              "crashes/panic-1700000000.txt", "backup-reports/notes.txt"}) {
          users_host_files.push_back(dir / "host" / name);
          fs::create_directories(users_host_files.back().parent_path());
          test::write_file(users_host_files.back(), "mine");
        }
      }
      // This process reads them too: the program's own rules below find its folders.
      std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
      for (const auto& [name, value] : env) scoped.push_back(std::make_unique<test::ScopedEnv>(name, value));
      const fs::path cache = c.xdg == Xdg::absolute ? dir / "cache" : home / ".cache";
      const fs::path state = c.xdg == Xdg::absolute ? dir / "state" : home / ".local/state";
      test::ProgramOptions options{.working_dir = dir.path(), .env_changes = env};

      std::vector<fs::path> written;
      // The folders of the README's examples.
      for (const std::string name :
           {"my-game/runtime", "my-game/servers", "my-game/evidence", "my-game/staged", "my-game/games", "my-mc"}) {
        fs::create_directories(home / name);
        test::write_file(home / name / "file", "x");
        written.push_back(home / name);
      }
      // The build id's cache file, which any worker writes.
      auto worker = test::run_program("/bin/sh", {"-c", "exec \"$0\" supervise </dev/null", VANTREL_GAME_EXE}, options);
      EXPECT_EQ(worker.status, 0) << worker.err;
      const auto build_id = supervisor::build_id_cache_file();
      ASSERT_TRUE(build_id.has_value());
      EXPECT_EQ(*build_id, cache / "vantrel-game/build-id");
      EXPECT_TRUE(fs::exists(*build_id));
      written.push_back(*build_id);
      // The key that seals a restore's journal.
      ASSERT_TRUE(supervisor::record_key(true).has_value());
      const auto state_folder = supervisor::user_state_folder();
      ASSERT_TRUE(state_folder.has_value());
      EXPECT_TRUE(fs::exists(*state_folder / supervisor::record_key_name));
      written.push_back(*state_folder);
      // The host's folder, with everything a host writes there.
      const auto host_folder = host::choose_host_folder(host::host_folder_environment());
      ASSERT_TRUE(host_folder.has_value());
      for (fs::path& path : write_host_files(*host_folder, panicked)) written.push_back(std::move(path));
      // restic's own cache, as restic keeps it for a backup without a cacheDir.
      auto restic =
          test::run_program("/bin/sh", {"-c", "restic -q -r \"$0\" snapshots", (repository / "repo").string()},
                            {.working_dir = dir.path(), .env_changes = {{"RESTIC_PASSWORD", "not a secret"}}});
      EXPECT_EQ(restic.status, 0) << restic.err;
      // restic, too, has no cache where XDG_CACHE_HOME is relative.
      if (c.xdg != Xdg::relative) {
        EXPECT_TRUE(fs::is_directory(cache / "restic"));
        written.push_back(cache / "restic");
      }

      // A first build's compile, as scripts/build makes it (from its build folder, through
      // ccache), and the bootstrap's npm ci in the repository's folder.
      const fs::path repository = home / "vantrel-game";
      fs::create_directories(repository / "build/release");
      test::write_file(repository / "package.json", test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "package.json"));
      test::write_file(repository / "package-lock.json", registry.lock);
      if (ccache) {
        test::write_file(repository / "build/release/a.cpp", "int answer() { return 42; }\n");
        auto compiled = test::run_program("/usr/bin/ccache", {"c++", "-c", "a.cpp", "-o", "a.o"},
                                          {.working_dir = repository / "build/release", .env_changes = env});
        EXPECT_EQ(compiled.status, 0) << compiled.err;
        auto where = test::run_program("/usr/bin/ccache", {"-k", "cache_dir"},
                                       {.working_dir = repository / "build/release", .env_changes = env});
        fs::path cache_dir(where.out.substr(0, where.out.find('\n')));
        if (cache_dir.is_relative()) cache_dir = repository / "build/release" / cache_dir;
        EXPECT_FALSE(fs::is_empty(cache_dir)) << cache_dir;
        written.push_back(cache_dir);
      }
      auto installed = test::run_program("/bin/sh", {"-c", npm_ci}, {.working_dir = repository, .env_changes = env});
      EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
      EXPECT_TRUE(fs::exists(repository / "node_modules/node-addon-api/package.json"));
      EXPECT_FALSE(fs::is_empty(home / ".npm/_cacache"));
      written.push_back(home / ".npm");

      // What is not the program's.
      std::vector<fs::path> kept = {home / "my-game/game.json", home / "notes.txt", cache / "other-program/file",
                                    state / "other-program/file"};
      kept.insert(kept.end(), users_host_files.begin(), users_host_files.end());
      for (const fs::path& path : kept) {
        fs::create_directories(path.parent_path());
        test::write_file(path, "mine");
      }

      // Guards first: the block runs on the test's home alone, and its rm and rmdir refuse
      // anything outside the test's folder (a slip in the README would otherwise run as is).
      fs::create_directories(dir / "guard");
      for (const std::string tool : {"rm", "rmdir"}) {
        test::write_executable(dir / "guard" / tool, fmt::format(R"(#!/bin/sh
for a in "$@"; do
  case $a in -*) continue ;; /*) p=$a ;; *) p=$PWD/$a ;; esac
  case $p in */..|*/../*) exit 98 ;; '{}'/*) ;; *) exit 98 ;; esac
done
exec /bin/{} "$@"
)",
                                                                 dir.path().string(), tool));
      }
      test::ProgramOptions guarded_options = options;
      guarded_options.env_changes["PATH"] = (dir / "guard").string() + ":/usr/local/bin:/usr/bin:/bin";
      const std::string guarded = "[ \"$HOME\" = '" + home.string() + "' ] || exit 97\n" + block;
      const auto removal = test::run_program(shell, {"-c", guarded}, guarded_options);
      EXPECT_EQ(removal.status, 0) << removal.out << removal.err;
      for (const fs::path& path : written) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
      for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    }
  }
}

// Every folder a request to `supervise` or the host can name (each member whose name ends
// in "Dir" or "Root", in the requests' readers) is among what the README says the program
// writes, so that the removal can be told to include it.
TEST(ReadmeRemoval, EveryFolderARequestNamesIsAmongWhatItWrites) {
  const std::string readme = test::read_file(fs::path(VANTREL_SOURCE_ROOT) / "README.md");
  const std::size_t section = readme.find("\n## What it writes, and how to remove it\n");
  ASSERT_NE(section, std::string::npos);
  const std::string writes = readme.substr(section, readme.find("\nTo remove it all", section) - section);
  std::set<std::string> folders;
  const std::regex member("\"([a-z][A-Za-z]*(Dir|Root))\"");
  const fs::path sources = fs::path(VANTREL_SOURCE_ROOT) / "vantrel-game/src/game";
  for (const fs::path& folder : {sources / "protocol", sources / "host"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() != ".cpp") continue;
      const std::string text = test::read_file(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), member); it != std::sregex_iterator(); ++it) {
        folders.insert((*it)[1]);
      }
    }
  }
  EXPECT_TRUE(folders.contains("serverDir")) << "the readers were not found where the test looks";
  for (const std::string& folder : folders) {
    EXPECT_NE(writes.find(fmt::format("`{}`", folder)), std::string::npos) << folder;
  }
}

}  // namespace
}  // namespace vantrel::game
