#include "supervisor/minecraft_fetch/loader_installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  std::expected<std::vector<std::string>, std::string> result;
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
  EXPECT_EQ(run.result->size(), 3u);
}

TEST(LoaderInstaller, ASuccessfulRunGivesItsLastFifteenLinesOldestFirst) {
  test::TempDir dir;
  InstallerOutcome silent = run_script("exit 0", dir.path());
  ASSERT_TRUE(silent.result.has_value()) << silent.result.error();
  EXPECT_TRUE(silent.result->empty());

  InstallerOutcome chatty = run_script("for i in $(seq 1 20); do echo \"line $i\"; echo; done", dir.path());
  ASSERT_TRUE(chatty.result.has_value()) << chatty.result.error();
  std::vector<std::string> last;
  for (int i = 6; i <= 20; ++i) last.push_back("line " + std::to_string(i));
  EXPECT_EQ(*chatty.result, last);
}

TEST(LoaderInstaller, FailuresNameTheExitCodeAndTheKeptLines) {
  test::TempDir dir;
  struct Case {
    std::string script;
    std::string message;
  };
  std::string twenty = "The loader installer failed (exit code 3).\nInstaller output:\n";
  for (int i = 6; i <= 20; ++i) twenty += "line " + std::to_string(i) + (i < 20 ? "\n" : "");
  const Case cases[] = {
      {"for i in $(seq 1 20); do echo \"line $i\"; echo '  '; done; exit 3", twenty},
      {"echo dying; kill -9 $$", "The loader installer failed.\nInstaller output:\ndying"},
      {"exit 1", "The loader installer failed (exit code 1)."},
      {"kill -9 $$", "The loader installer failed."},
  };
  for (const Case& c : cases) {
    InstallerOutcome run = run_script(c.script, dir.path());
    ASSERT_FALSE(run.result.has_value()) << c.script;
    EXPECT_EQ(run.result.error(), c.message) << c.script;
  }
}

TEST(LoaderInstaller, LinesAreDecodedWithoutTheirEndsAndReadToTheEnd) {
  test::TempDir dir;
  InstallerOutcome crlf = run_script("printf 'one\\r\\ntwo\\r\\n\\r\\n'", dir.path());
  ASSERT_TRUE(crlf.result.has_value()) << crlf.result.error();
  EXPECT_EQ(crlf.lines, (std::vector<std::string>{"one", "two"}));

  // One byte that is no UTF-8, then far more output than a pipe holds.
  InstallerOutcome invalid = run_script("printf 'caf\\351\\n'; seq 1 200000", dir.path(), 60s);
  ASSERT_TRUE(invalid.result.has_value()) << invalid.result.error();
  ASSERT_EQ(invalid.lines.size(), 200001u);
  EXPECT_EQ(invalid.lines.front(), "caf\uFFFD");
  EXPECT_EQ(invalid.lines.back(), "200000");
}

TEST(LoaderInstaller, EveryProcessOfTheTreeCarriesTheOwnershipMarker) {
  test::TempDir dir;
  InstallerOutcome run = run_script(
      "echo \"installer $VANTREL_GAME_OWNER\"; sh -c 'echo \"child $VANTREL_GAME_OWNER\"'; "
      "setsid sh -c 'echo \"detached $VANTREL_GAME_OWNER\"'",
      dir.path());
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_EQ(run.lines.size(), 3u);
  const std::string owner = run.lines[0].substr(std::string("installer ").size());
  EXPECT_TRUE(owner.starts_with("VantrelGame-")) << owner;
  EXPECT_EQ(run.lines[1], "child " + owner);
  EXPECT_EQ(run.lines[2], "detached " + owner);
}

TEST(LoaderInstaller, TheTimeLimitEndsTheWholeTreeWhateverItsOutputDoes) {
  test::TempDir dir;
  const std::string cases[] = {
      // Sleeping, with a grandchild that left the process group.
      "echo \"child $$\"; setsid sleep 60 & echo \"child $!\"; sleep 60",
      // Exits at once, while a grandchild keeps the output open.
      "sleep 60 & echo \"child $!\"; exit 0",
      // Closes its output, then hangs.
      "echo \"child $$\"; exec >/dev/null 2>&1; sleep 60",
  };
  for (const std::string& script : cases) {
    InstallerOutcome run = run_script(script, dir.path(), 1s);
    ASSERT_FALSE(run.result.has_value()) << script;
    EXPECT_EQ(run.result.error(), "The loader installer timed out.") << script;
    const std::vector<pid_t> children = test::pids_after(run.lines, "child");
    ASSERT_FALSE(children.empty()) << script;
    for (pid_t child : children) {
      EXPECT_TRUE(test::eventually([&] { return !test::process_alive(child); })) << script << " " << child;
    }
  }
}

TEST(LoaderInstaller, TheStopCheckEndsASilentRunPromptly) {
  test::TempDir dir;
  std::atomic<bool> stop{false};
  InstallerOutcome run;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point raised;
  run.result = run_loader_installer(
      LoaderInstallerRun{"/bin/sh", {"-c", "sleep 60 & echo \"child $!\"; wait"}, dir.path(), 600s, {}},
      [&](std::string_view line) {
        run.lines.emplace_back(line);
        raised = std::chrono::steady_clock::now();
        stop = true;
      },
      [&] { return stop.load(); });
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(run.result.error(), "The loader installer cancelled.");
  // Noticed at the next look, not at the limit.
  EXPECT_LT(ended - raised, 5s);
  EXPECT_LT(ended - started, 60s);
  const std::vector<pid_t> children = test::pids_after(run.lines, "child");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(children[0]); }));
}

TEST(LoaderInstaller, AProgramThatCannotStartIsReported) {
  test::TempDir dir;
  auto result = run_loader_installer(
      LoaderInstallerRun{(dir / "missing").string(), {}, dir.path(), 600s, {}}, [](std::string_view) {},
      [] { return false; });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("The loader installer could not be started: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with("No such file or directory")) << result.error();
}

}  // namespace
}  // namespace vantrel::supervisor
