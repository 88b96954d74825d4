#include "supervisor/minecraft_fetch/loader_installer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct InstallerOutcome {
  std::vector<std::string> lines;
  std::expected<void, std::string> result;
};

InstallerOutcome run_script(
    const std::string& script, const fs::path& cwd, std::chrono::seconds limit = 600s,
    std::function<bool()> stop = [] { return false; }, std::vector<std::pair<std::string, std::string>> env = {}) {
  InstallerOutcome run;
  run.result = run_loader_installer(
      LoaderInstallerRun{"/bin/sh", {"-c", script}, cwd, limit, std::move(env)},
      [&](std::string_view line) { run.lines.emplace_back(line); }, std::move(stop));
  return run;
}

TEST(LoaderInstaller, PassesEveryLineWithTextOnAndRunsInItsFolderWithItsEnvironment) {
  test::TempDir dir;
  InstallerOutcome run =
      run_script("echo \"in $(pwd)\"; echo; printf '   \\n'; echo \"home=$JAVA_HOME\" >&2; printf 'last'", dir.path(),
                 600s, [] { return false; }, {{"JAVA_HOME", "/opt/jdk"}});
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  std::sort(run.lines.begin(), run.lines.end());
  EXPECT_EQ(run.lines, (std::vector<std::string>{"home=/opt/jdk", "in " + dir.path().string(), "last"}));
}

TEST(LoaderInstaller, AFailedRunNamesItsCodeAndItsLastFifteenLines) {
  test::TempDir dir;
  InstallerOutcome run = run_script("for i in $(seq 1 20); do echo \"line $i\"; done; exit 3", dir.path());
  ASSERT_FALSE(run.result.has_value());
  std::string expected = "The loader installer failed (exit code 3).\nInstaller output:\n";
  for (int i = 6; i <= 20; ++i) expected += "line " + std::to_string(i) + (i < 20 ? "\n" : "");
  EXPECT_EQ(run.result.error(), expected);
  EXPECT_EQ(run.lines.size(), 20u);

  InstallerOutcome killed = run_script("echo dying; kill -9 $$", dir.path());
  EXPECT_EQ(killed.result.error(), "The loader installer failed.\nInstaller output:\ndying");
}

TEST(LoaderInstaller, TheTimeLimitAndTheStopCheckEndItWithEverythingItStarted) {
  test::TempDir dir;
  const std::string script = "sleep 60 & echo \"child $!\"; wait";
  InstallerOutcome timed_out = run_script(script, dir.path(), 1s);
  EXPECT_EQ(timed_out.result.error(), "The loader installer timed out.");

  std::atomic<int> asked{0};
  InstallerOutcome cancelled = run_script(script, dir.path(), 600s, [&] { return ++asked > 3; });
  EXPECT_EQ(cancelled.result.error(), "The loader installer cancelled.");

  for (const InstallerOutcome* run : {&timed_out, &cancelled}) {
    const std::vector<pid_t> children = test::pids_after(run->lines, "child");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(children[0]); }));
  }
}

TEST(LoaderInstaller, AProgramThatCannotStartIsReported) {
  test::TempDir dir;
  auto result = run_loader_installer(
      LoaderInstallerRun{(dir / "missing").string(), {}, dir.path(), 600s, {}}, [](std::string_view) {},
      [] { return false; });
  EXPECT_EQ(result.error(), "The loader installer could not be started: No such file or directory");
}

}  // namespace
}  // namespace vantrel::supervisor
