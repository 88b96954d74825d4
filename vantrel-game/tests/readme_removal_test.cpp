// The README's commands that remove what the program leaves on a computer ("What it
// writes, and how to remove it"), run word for word by a shell on a home folder of the
// test's own, after the program and restic have written there what the README says they
// write: nothing of it is left, and nothing else is removed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "game/host/instance/host_folder.hpp"
#include "supervisor/fetcher/build_id.hpp"
#include "supervisor/record_key.hpp"
#include "supervisor/state_folder.hpp"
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

TEST(ReadmeRemoval, TheCommandsRemoveWhatTheProgramWrote) {
  const std::string block = readme_removal_block();
  ASSERT_NE(block.find("rm -rf"), std::string::npos) << block;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
    };
    if (c.xdg == Xdg::absolute) fs::create_directories(dir / "run");
    if (c.host_dir == HostDir::users_folder) fs::create_directories(dir / "host");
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
    // The host's folder, locked as a host locks it.
    const auto host_folder = host::choose_host_folder(host::host_folder_environment());
    ASSERT_TRUE(host_folder.has_value());
    {
      auto lock = host::try_host_lock(*host_folder);
      ASSERT_TRUE(lock.has_value() && lock->has_value()) << (lock ? "" : lock.error());
    }
    if (c.host_dir == HostDir::users_folder) {
      written.push_back(*host_folder / "host.lock");
    } else {
      written.push_back(*host_folder);
    }
    // restic's own cache, as restic keeps it for a backup without a cacheDir.
    auto restic = test::run_program("/bin/sh", {"-c", "restic -q -r repo init && restic -q -r repo snapshots"},
                                    {.working_dir = dir.path(), .env_changes = {{"RESTIC_PASSWORD", "not a secret"}}});
    EXPECT_EQ(restic.status, 0) << restic.err;
    // restic, too, has no cache where XDG_CACHE_HOME is relative.
    if (c.xdg != Xdg::relative) {
      EXPECT_TRUE(fs::is_directory(cache / "restic"));
      written.push_back(cache / "restic");
    }

    // What is not the program's.
    std::vector<fs::path> kept = {home / "my-game/game.json", home / "notes.txt", cache / "other-program/file",
                                  state / "other-program/file"};
    if (c.host_dir == HostDir::users_folder) kept.push_back(*host_folder / "notes.txt");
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
    guarded_options.env_changes["PATH"] = (dir / "guard").string() + ":/usr/bin:/bin";
    const std::string guarded = "[ \"$HOME\" = '" + home.string() + "' ] || exit 97\n" + block;
    const auto removal = test::run_program("/bin/sh", {"-c", guarded}, guarded_options);
    EXPECT_EQ(removal.status, 0) << removal.out << removal.err;
    for (const fs::path& path : written) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  }
}

}  // namespace
}  // namespace vantrel::game
