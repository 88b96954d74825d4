#include "game/minecraft/client/install_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vantrel::game::minecraft_client {
namespace {

using core::json::Value;

// Turns the progress flag on or off for one test and back off afterwards.
class ProgressFlag {
 public:
  explicit ProgressFlag(bool on) { set_install_progress_enabled(on); }
  ~ProgressFlag() { set_install_progress_enabled(false); }
};

TEST(InstallProgress, ReachesStandardOutputOnlyWhileTheFlagIsOn) {
  Value object = {{"stage", "assets"}, {"complete", 5}, {"total", 9}};
  {
    ProgressFlag off(false);
    ::testing::internal::CaptureStdout();
    emit_install_progress(object);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  ProgressFlag on(true);
  ::testing::internal::CaptureStdout();
  emit_install_progress(object);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"progress\":{\"complete\":5,\"stage\":\"assets\",\"total\":9}}\n");
}

struct ProgressRun {
  std::vector<std::string> lines;
  std::string standard_output;
  // The loop asks the cancel query just before each pause, so this counts its pauses.
  int pauses = 0;
};

// Runs the loop with the flag on; `on_line` plays the workers, moving the counter or
// raising the stop flag when a given line appears, so no test waits on the clock for an
// event.
ProgressRun run_progress(
    std::string_view noun, std::uint64_t total, std::uint64_t start,
    const std::function<void(std::string_view, std::atomic<std::uint64_t>&, std::atomic<bool>&)>& on_line) {
  ProgressFlag on(true);
  ProgressRun run;
  std::atomic<std::uint64_t> done{start};
  std::atomic<bool> stop{false};
  ::testing::internal::CaptureStdout();
  report_download_progress(
      "Downloading", noun, total, done, stop,
      [&](std::string_view line) {
        run.lines.emplace_back(line);
        if (on_line) on_line(line, done, stop);
      },
      [&run] {
        ++run.pauses;
        return false;
      });
  run.standard_output = ::testing::internal::GetCapturedStdout();
  return run;
}

TEST(DownloadProgress, ReportsOnlyTheCountsSeenAtEachPass) {
  // The workers finish seven files between two passes, then the rest.
  auto run = run_progress("libraries", 9, 0, [](std::string_view line, auto& done, auto&) {
    if (line.ends_with("(0/9)...")) done = 7;
    if (line.ends_with("(7/9)...")) done = 9;
  });
  EXPECT_EQ(run.lines, (std::vector<std::string>{"Downloading libraries (0/9)...", "Downloading libraries (7/9)...",
                                                 "Downloading libraries (9/9)..."}));
  EXPECT_EQ(run.standard_output,
            "{\"progress\":{\"complete\":0,\"stage\":\"libraries\",\"total\":9}}\n"
            "{\"progress\":{\"complete\":7,\"stage\":\"libraries\",\"total\":9}}\n"
            "{\"progress\":{\"complete\":9,\"stage\":\"libraries\",\"total\":9}}\n");
  EXPECT_EQ(run.pauses, 2);
}

TEST(DownloadProgress, ReturnsAtTheFirstPassWhenEverythingIsDone) {
  auto run = run_progress("game assets", 4, 4, nullptr);
  EXPECT_EQ(run.pauses, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{"Downloading game assets (4/4)..."});
  EXPECT_EQ(run.standard_output, "{\"progress\":{\"complete\":4,\"stage\":\"assets\",\"total\":4}}\n");
}

TEST(DownloadProgress, OtherNounsWriteLinesButNoProgressObjects) {
  for (std::string_view noun : {"mods", "modpack files"}) {
    auto run = run_progress(noun, 2, 0, [](std::string_view line, auto& done, auto&) {
      if (line.ends_with("(0/2)...")) done = 2;
    });
    EXPECT_EQ(run.lines.size(), 2u) << noun;
    EXPECT_EQ(run.standard_output, "") << noun;
  }
}

TEST(DownloadProgress, ARaisedStopFlagEndsTheLoopWithoutAFinalLine) {
  // A worker fails after three files and raises the flag before the next pass.
  auto run = run_progress("game assets", 50, 0, [](std::string_view line, auto& done, auto& stop) {
    if (line.ends_with("(0/50)...")) {
      done = 3;
      stop = true;
    }
  });
  EXPECT_EQ(run.lines, std::vector<std::string>{"Downloading game assets (0/50)..."});
}

TEST(DownloadProgress, ACancelRaisesTheStopFlag) {
  ProgressFlag off(false);
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  report_download_progress(
      "Checking", "modpack files", 3, done, stop, [&](std::string_view line) { lines.emplace_back(line); },
      [] { return true; });
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(lines, std::vector<std::string>{"Checking modpack files (0/3)..."});
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
