#include "supervisor/fetcher/steamcmd/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "supervisor/fetcher/fetch_pipeline.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/fetcher/steamcmd/provision.hpp"
#include "support/child_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/steam_hosts.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::vector<std::string> statuses;
  std::vector<fetch_progress::Bytes> bytes;
};

class SteamcmdUpdate : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path base = dir / "base";
  fs::path install = base / "runtimes/valheim";
  fs::path home = base / "steamcmd/home";
  fs::path program = dir / "bin/steamcmd.sh";
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards seen
  Seen seen;
  FetchRequest request;
  std::optional<test::ScopedEnv> steamcmd_env;

  SteamcmdUpdate() {
    fs::create_directories(program.parent_path());
    test::write_file(program, test::fake_steamcmd_script());
    fs::permissions(program, static_cast<fs::perms>(0755));
    steamcmd_env.emplace("VANTREL_STEAMCMD", program.string());
    request.base_folder = base;
    request.progress = [this](const FetchProgress& p) {
      std::lock_guard guard(lock);
      if (const auto* status = std::get_if<fetch_progress::Status>(&p)) {
        EXPECT_EQ(status->phase, "steamcmd");
        seen.statuses.push_back(status->message);
      } else if (const auto* bytes = std::get_if<fetch_progress::Bytes>(&p)) {
        seen.bytes.push_back(*bytes);
      }
    };
    request.stop_check = [this] { return stop.load(); };
  }
  void mode(std::string_view name) {
    fs::create_directories(home);
    test::write_file(home / "mode", std::string(name));
  }
  FetchOutcome update(std::optional<std::string> build = std::nullopt, bool validate = false,
                      std::optional<std::string> platform = std::nullopt) {
    return steamcmd_app_update(install.string(), 4242, build, validate, platform, request);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::string text = test::read_file(home / "args.txt");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  bool saw_status(std::string_view line) {
    std::lock_guard guard(lock);
    return std::ranges::find(seen.statuses, line) != seen.statuses.end();
  }
};

TEST_F(SteamcmdUpdate, AnUpdateReportsItsProgressAndRecordsTheBuild) {
  auto outcome = update();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->runtime_dir, install.string());
  EXPECT_EQ(outcome->build_id, "app4242");
  EXPECT_EQ(read_build_marker(install), "app4242");
  EXPECT_EQ(test::read_file(install / "server.x86_64"), "server\n");

  EXPECT_EQ(args(), (std::vector<std::string>{"+force_install_dir", install.string(), "+login", "anonymous",
                                              "+app_update", "4242", "+quit"}));
  EXPECT_EQ(test::read_file(home / "env.txt"), "HOME=" + home.string() + "\nSTEAM_PLATFORM=unset\n");

  EXPECT_EQ(seen.statuses.front(), "asking Steam for the server files");
  // Status lines keep their escape sequences; progress lines never become status.
  EXPECT_TRUE(saw_status("\x1b[1mLogging in user 'anonymous' to Steam Public...OK\x1b[0m"));
  EXPECT_TRUE(saw_status(" Update state (0x61) downloading, progress: 0.00 (0 / 0)"));
  EXPECT_TRUE(saw_status("Success! App '4242' fully installed."));
  for (const std::string& status : seen.statuses) {
    EXPECT_FALSE(status.find("(1048576 / 2097152)") != std::string::npos) << status;
  }
  ASSERT_GE(seen.bytes.size(), 3u);
  EXPECT_EQ(seen.bytes.front().phase, "download");
  EXPECT_EQ(seen.bytes.front().received, 1048576u);
  EXPECT_EQ(seen.bytes.front().total, 2097152u);
  // A finished phase is reported even right after the last report of that phase.
  const auto& last = seen.bytes.back();
  const auto& before = seen.bytes[seen.bytes.size() - 2];
  EXPECT_EQ(last.phase, "verify");
  EXPECT_EQ(before.phase, "verify");
  EXPECT_EQ(last.received, 10u);
  EXPECT_EQ(last.total, 10u);
}

TEST_F(SteamcmdUpdate, ABranchPlatformAndFullCheckShapeTheCommandLine) {
  auto outcome = update("public-test", true, "windows");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->build_id, "public-test");
  EXPECT_EQ(read_build_marker(install), "public-test");
  EXPECT_EQ(args(),
            (std::vector<std::string>{"+@sSteamCmdForcePlatformType", "windows", "+@sSteamCmdForcePlatformBitness",
                                      "64", "+force_install_dir", install.string(), "+login", "anonymous",
                                      "+app_update", "4242", "-beta", "public-test", "validate", "+quit"}));
  EXPECT_EQ(seen.statuses.front(), "checking every file of this game's server");
}

TEST_F(SteamcmdUpdate, NotReadyYetIsAskedExactlyOnceMore) {
  mode("missing-config-once");
  auto outcome = update();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(test::read_file(home / "runs.txt"), "run\nrun\n");
  EXPECT_TRUE(saw_status("Steam was still getting ready; asking again"));

  fs::remove(home / "runs.txt");
  fs::remove(install / build_marker_name);
  mode("missing-config");
  EXPECT_EQ(update().error(), "Steam did not finish downloading this game's server. Trying again usually fixes this.");
  EXPECT_EQ(test::read_file(home / "runs.txt"), "run\nrun\n");
  EXPECT_FALSE(fs::exists(install / build_marker_name));
}

TEST_F(SteamcmdUpdate, ARunWithoutTheSuccessMarkerFailsWhateverItsExitCode) {
  mode("fail");
  EXPECT_EQ(update().error(), "Steam did not finish downloading this game's server. Trying again usually fixes this.");
  EXPECT_EQ(test::read_file(home / "runs.txt"), "run\n");
  EXPECT_FALSE(fs::exists(install / build_marker_name));
}

TEST_F(SteamcmdUpdate, ATermsPromptEndsTheRunWithItsWholeTree) {
  mode("terms");
  auto outcome = update();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "Steam is asking someone to agree to its terms before it will download this game's server. Vantrel will "
            "not answer that for you \u2014 run steamcmd yourself once, read what it asks, and answer it.");
  const std::vector<pid_t> pids = test::pids_after(seen.statuses, "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pids[0]); }));
}

TEST_F(SteamcmdUpdate, AStopEndsTheRunAtOnce) {
  mode("silent");
  std::thread stopper([this] {
    test::eventually([this] {
      std::lock_guard guard(lock);
      return !test::pids_after(seen.statuses, "pid").empty();
    });
    stop = true;
  });
  auto outcome = update();
  stopper.join();
  EXPECT_EQ(outcome.error(), "the download was stopped.");
  const std::vector<pid_t> pids = test::pids_after(seen.statuses, "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pids[0]); }));
}

// Output that comes after steamcmd itself has ended (still in its pipe, or from what it
// left running) is read before the attempt is judged: a loaded machine can pass the last
// line on well after the exit.
TEST_F(SteamcmdUpdate, TheLastLinesAfterSteamcmdEndedAreStillRead) {
  mode("late-success");
  auto outcome = update();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(read_build_marker(install), "app4242");
}

TEST_F(SteamcmdUpdate, AStopStillEndsASteamcmdThatClosedItsOutput) {
  mode("mute");
  std::thread stopper([this] {
    test::eventually([this] {
      std::lock_guard guard(lock);
      return !test::pids_after(seen.statuses, "pid").empty();
    });
    // Most likely past the end of its output by now; either way the stop must end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
  });
  auto outcome = update();
  stopper.join();
  EXPECT_EQ(outcome.error(), "the download was stopped.");
  const std::vector<pid_t> pids = test::pids_after(seen.statuses, "pid");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pids[0]); }));
}

TEST_F(SteamcmdUpdate, AProgramThatDoesNotRunIsNamed) {
  test::write_file(program, "not a program");
  fs::permissions(program, static_cast<fs::perms>(0644));
  EXPECT_EQ(update().error(), "Vantrel could not run " + program.string() + ".");
  steamcmd_env.emplace("VANTREL_STEAMCMD", (dir / "missing").string());
  EXPECT_EQ(update().error(), "VANTREL_STEAMCMD names a program that is not there.");
}

TEST_F(SteamcmdUpdate, TheFetchPipelineHandsASteamPlanToSteamcmd) {
  using core::engine::DownloadPlan;
  auto linux_plan =
      fetch_game(DownloadPlan{DownloadPlan::Steam{install.string(), std::nullopt, "linux", 4242, true}}, request);
  ASSERT_TRUE(linux_plan.has_value()) << linux_plan.error();
  EXPECT_EQ(linux_plan->build_id, "app4242");
  EXPECT_EQ(args(), (std::vector<std::string>{"+force_install_dir", install.string(), "+login", "anonymous",
                                              "+app_update", "4242", "validate", "+quit"}));

  auto windows_plan =
      fetch_game(DownloadPlan{DownloadPlan::Steam{install.string(), "beta", "windows", 4242, false}}, request);
  ASSERT_TRUE(windows_plan.has_value()) << windows_plan.error();
  EXPECT_EQ(windows_plan->build_id, "beta");
  EXPECT_EQ(args().at(0), "+@sSteamCmdForcePlatformType");
  EXPECT_EQ(args().at(1), "windows");
}

// The whole road under a translation layer: steamcmd assembled from the version the
// client manifest names, then run with its 64-bit home and platform.
TEST_F(SteamcmdUpdate, UnderATranslationLayerTheManifestsSteamcmdRunsTheUpdate) {
  steamcmd_env.emplace("VANTREL_STEAMCMD", std::nullopt);
  test::TestNetworkScope network;
  test::SteamHosts steam;
  const test::ManifestPackage bins{"bins_linux.zip.5f3a", test::steamcmd_package(dir.path())};
  steam.serve_manifest(1, test::steamcmd_manifest_text("1716584667", {bins}));
  steam.serve(1, bins.file, bins.bytes);
  request.under_translation = true;

  auto outcome = update();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->build_id, "app4242");
  EXPECT_EQ(test::read_file(base / "steamcmd64/.vantrel-steamcmd-version"), "1716584667");
  const fs::path home64 = base / "steamcmd64/home";
  EXPECT_EQ(test::read_file(home64 / "env.txt"), "HOME=" + home64.string() + "\nSTEAM_PLATFORM=linux64\n");
  EXPECT_TRUE(saw_status("getting Steam's downloader"));
}

TEST_F(SteamcmdUpdate, NativelyTheTarballsSteamcmdRunsTheUpdate) {
  steamcmd_env.emplace("VANTREL_STEAMCMD", std::nullopt);
  test::TestNetworkScope network;
  test::SteamHosts steam;
  steam.serve_tarball(test::steamcmd_tarball(dir.path()));
  auto outcome = update();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(test::read_file(home / "env.txt"), "HOME=" + home.string() + "\nSTEAM_PLATFORM=unset\n");
  EXPECT_EQ(read_build_marker(install), "app4242");
}

}  // namespace
}  // namespace vantrel::supervisor
