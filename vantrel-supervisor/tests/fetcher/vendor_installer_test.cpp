#include "supervisor/fetcher/vendor_installer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/digest/sha1.hpp"
#include "supervisor/fetcher/fetch_pipeline.hpp"
#include "supervisor/fetcher/installer_timing.hpp"
#include "support/child_lines.hpp"
#include "support/http_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zulu_service.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FixtureReply;
using test::FixtureRequest;

constexpr std::string_view kJarPath = "/installer/1.2.3/installer.jar";

// The stand-in installer, built with the tests (FakeInstaller.jar).
const std::string& installer_jar() {
  static const std::string jar = test::read_file(std::string(VANTREL_TEST_PROGRAMS) + "/FakeInstaller.jar");
  return jar;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class VendorInstaller : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::HttpFixture vendor{test::shared_test_ca().server};
  test::TempDir dir;
  fs::path runtime = dir / "runtimes/hytale";
  fs::path work = runtime / ".vantrel-bootstrap";
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards reports
  std::vector<FetchProgress> reports;
  FetchRequest request;
  InstallerTiming saved_timing = installer_timing();

  VendorInstaller() {
    fs::create_directories(work);
    request.base_folder = dir / "runtimes";
    request.progress = [this](const FetchProgress& p) {
      std::lock_guard guard(lock);
      reports.push_back(p);
    };
    request.stop_check = [this] { return stop.load(); };
  }
  ~VendorInstaller() override { set_installer_timing(saved_timing); }

  // Serves the installer bytes with a ".sha1" beside them.
  void serve(std::string bytes, std::optional<std::string> sha1_text = std::nullopt) {
    const std::string sha1 = sha1_text ? *sha1_text : upper(core::digest::sha1_digest(bytes)) + "  installer.jar\n";
    vendor.route(std::string(kJarPath), [body = test::FixtureBody::text(std::move(bytes))](const FixtureRequest& r) {
      return test::ranged_reply(body, r);
    });
    vendor.route(std::string(kJarPath) + ".sha1",
                 [sha1](const FixtureRequest&) { return FixtureReply::text(200, sha1); });
  }
  void serve_installer() { serve(installer_jar()); }
  std::string site() const { return "files.example.test:" + std::to_string(vendor.port()); }

  InstallerRun make_run(std::string_view mode = "normal") {
    core::descriptor::Bootstrap bootstrap;
    bootstrap.args = {"--mode", std::string(mode)};
    bootstrap.ready = "Installer ready.";
    bootstrap.sign_in_command = "auth login device";
    bootstrap.expires = "expires in ";
    bootstrap.signed_in = "Authentication successful";
    bootstrap.download_command = "download";
    bootstrap.produces = {"Server/HytaleServer.jar", "Assets.zip"};
    bootstrap.discard = {"logs"};
    bootstrap.seed = {{"config/auth.json", "{\"encrypted\":true}"}};
    return InstallerRun{work,
                        std::move(bootstrap),
                        vendor.url(kJarPath, "files.example.test"),
                        "1.2.3",
                        "installer.jar",
                        {},
                        runtime / ".bootstrap-hashes.json",
                        "/usr/bin/java",
                        core::descriptor::SignIn{"auth.vendor.example/device", "Enter code:"},
                        runtime.string()};
  }

  std::vector<std::string> statuses() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& p : reports) {
      if (const auto* s = std::get_if<fetch_progress::Status>(&p)) out.push_back(s->message);
    }
    return out;
  }
  std::vector<fetch_progress::SignInShown> sign_ins() {
    std::lock_guard guard(lock);
    std::vector<fetch_progress::SignInShown> out;
    for (const auto& p : reports) {
      if (const auto* s = std::get_if<fetch_progress::SignInShown>(&p)) out.push_back(*s);
    }
    return out;
  }
  std::size_t signed_in_reports() {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::ranges::count_if(
        reports, [](const FetchProgress& p) { return std::holds_alternative<fetch_progress::SignedIn>(p); }));
  }
  bool saw(std::string_view status) {
    auto all = statuses();
    return std::ranges::find(all, status) != all.end();
  }
  // The installer's pid, from its first line.
  pid_t installer_pid() {
    auto pids = test::pids_after(statuses(), "pid");
    return pids.empty() ? 0 : pids.front();
  }
};

TEST_F(VendorInstaller, DrivesTheInstallerThroughItsSignInAndKeepsWhatItProduces) {
  serve_installer();
  auto outcome = [&] {
    const test::ScopedEnv options("JAVA_TOOL_OPTIONS", "-Dvantrel.test=1");
    return run_game_installer(make_run(), request);
  }();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->runtime_dir, runtime.string());
  EXPECT_EQ(outcome->build_id, "1.2.3");
  EXPECT_EQ(test::read_file(runtime / ".vantrel-build"), "1.2.3\n");

  // What is kept, and nothing else.
  EXPECT_EQ(test::read_file(runtime / "Server/HytaleServer.jar"), "server");
  EXPECT_EQ(test::read_file(runtime / "Server/lib/support.txt"), "support");
  EXPECT_EQ(test::read_file(runtime / "Assets.zip"), "assets");
  EXPECT_FALSE(fs::exists(runtime / "logs"));
  EXPECT_FALSE(fs::exists(work / "logs"));
  EXPECT_FALSE(fs::exists(work / "installer.jar"));
  EXPECT_FALSE(fs::exists(work / ".installer.part"));
  EXPECT_EQ(test::read_file(work / "config/auth.json"), "{\"encrypted\":true}");

  EXPECT_EQ(test::read_file(work / "commands.txt"), "auth login device\ndownload\n");
  EXPECT_EQ(test::read_file(work / "java-options.txt"), "null");
  EXPECT_EQ(test::read_file(runtime / ".bootstrap-hashes.json"),
            "{\n  \"1.2.3\": \"" + test::sha256_hex(installer_jar()) + "\"\n}");

  // One report per new link, code or lifetime; the same link printed again is not news.
  const std::string link = "https://auth.vendor.example/device?user_code=ABCD-1234";
  const auto shown = sign_ins();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].url, link);
  EXPECT_EQ(shown[0].code, std::nullopt);
  EXPECT_EQ(shown[1].code, "ABCD-1234");
  EXPECT_EQ(shown[1].expires, std::nullopt);
  EXPECT_EQ(shown[2].expires, 600u);
  EXPECT_EQ(signed_in_reports(), 1u);

  for (const char* status :
       {"getting the game's installer, version 1.2.3", "checking the installer", "Installer ready.",
        "Download complete.", "", "the game's installer exited with code 0", "installing"}) {
    EXPECT_TRUE(saw(status)) << status;
  }
}

TEST_F(VendorInstaller, TheFetchPipelineRunsAnInstallerPlanInAPrivateWorkFolder) {
  using core::engine::DownloadPlan;
  serve_installer();
  fs::remove_all(work);
  InstallerRun run = make_run();
  run.bootstrap.artifact_url = vendor.url("/installer/{version}/installer.jar", "files.example.test");
  request.java_path = "/usr/bin/java";
  const DownloadPlan plan{DownloadPlan::Bootstrap{runtime.string(), (runtime / ".bootstrap-hashes.json").string(),
                                                  run.sign_in, "1.2.3", std::nullopt, run.bootstrap}};
  auto outcome = fetch_game(plan, request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->build_id, "1.2.3");
  EXPECT_EQ(test::read_file(runtime / "Server/HytaleServer.jar"), "server");
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(sign_ins().size(), 3u);
}

TEST_F(VendorInstaller, ExitCodeEightFinishesAndAnyOtherCodeFails) {
  serve_installer();
  auto eight = run_game_installer(make_run("exit8"), request);
  ASSERT_TRUE(eight.has_value()) << eight.error();
  EXPECT_TRUE(saw("the game's installer exited with code 8"));

  fs::remove_all(runtime);
  fs::create_directories(work);
  auto failed = run_game_installer(make_run("fail"), request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the game's installer stopped with an error: Download failed: no space left");
  EXPECT_FALSE(fs::exists(runtime / ".vantrel-build"));
}

TEST_F(VendorInstaller, AnInstallerThatEndsBeforeItIsSignedInFails) {
  serve_installer();
  auto outcome = run_game_installer(make_run("early-exit"), request);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "the game's installer stopped before it was signed in: Could not reach the account service.");
}

TEST_F(VendorInstaller, TermsAStopAndTheSignInDeadlineEachKillTheInstaller) {
  serve_installer();
  auto terms = run_game_installer(make_run("terms"), request);
  EXPECT_EQ(terms.error(),
            "the game's installer asked for agreement to terms, which a person has to give themselves, so Vantrel has "
            "stopped it.");
  pid_t pid = installer_pid();
  ASSERT_NE(pid, 0);
  EXPECT_FALSE(test::process_alive(pid));

  InstallerTiming short_sign_in = saved_timing;
  short_sign_in.sign_in_limit = 3s;
  set_installer_timing(short_sign_in);
  reports.clear();
  auto expired = run_game_installer(make_run("never-ready"), request);
  EXPECT_EQ(expired.error(),
            "the sign-in code expired before it was used, so the game's server was not downloaded. Start the server "
            "again for a new code.");
  pid = installer_pid();
  ASSERT_NE(pid, 0);
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_FALSE(fs::exists(work / "commands.txt"));

  set_installer_timing(saved_timing);
  reports.clear();
  std::thread stopper([this] {
    test::eventually([this] { return saw("Authentication successful"); });
    stop = true;
  });
  auto stopped = run_game_installer(make_run("stall"), request);
  stopper.join();
  EXPECT_EQ(stopped.error(), "the download was stopped.");
  pid = installer_pid();
  ASSERT_NE(pid, 0);
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(VendorInstaller, WhileDownloadingOnlySilenceWithoutGrowthStopsIt) {
  serve_installer();
  InstallerTiming quick = saved_timing;
  quick.quiet_limit = 3s;
  quick.measure_every = 500ms;
  set_installer_timing(quick);

  auto growing = run_game_installer(make_run("grow"), request);
  ASSERT_TRUE(growing.has_value()) << growing.error();

  fs::remove_all(runtime);
  fs::create_directories(work);
  auto stalled = run_game_installer(make_run("stall"), request);
  EXPECT_EQ(stalled.error(),
            "the game's installer stopped downloading and has said nothing for a long time, so Vantrel has stopped "
            "it. Start the server again to retry.");
}

TEST_F(VendorInstaller, CodeLifetimesAreCappedAndNewOnesReported) {
  serve_installer();
  ASSERT_TRUE(run_game_installer(make_run("lifetimes"), request).has_value());
  const auto shown = sign_ins();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[2].expires, 600u);
  EXPECT_EQ(shown[3].expires, 3600u);  // 5000 s is capped; 0 and a spaced number change nothing
}

TEST_F(VendorInstaller, ASignedInLineBeforeAnyLinkIsNoSignInReport) {
  serve_installer();
  ASSERT_TRUE(run_game_installer(make_run("no-link"), request).has_value());
  EXPECT_TRUE(sign_ins().empty());
  EXPECT_EQ(signed_in_reports(), 0u);
  EXPECT_EQ(test::read_file(work / "commands.txt"), "auth login device\ndownload\n");
}

TEST_F(VendorInstaller, WhatIsProducedDiscardedAndKeptMustStayInsideTheInstall) {
  serve_installer();
  InstallerRun missing = make_run();
  missing.bootstrap.produces.push_back("Server/Missing.jar");
  EXPECT_EQ(run_game_installer(missing, request).error(),
            "the game's installer finished without leaving Server/Missing.jar, so the server is not complete.");

  InstallerRun discard = make_run();
  discard.bootstrap.discard = {"../outside"};
  EXPECT_EQ(run_game_installer(discard, request).error(),
            "the game's descriptor asks Vantrel to remove ../outside, which is not inside the install.");

  InstallerRun keep = make_run();
  keep.bootstrap.keep = {"Assets.zip", "/etc"};
  EXPECT_EQ(run_game_installer(keep, request).error(),
            "the game's descriptor asks Vantrel to keep /etc, which is not inside the install.");

  InstallerRun absent = make_run();
  absent.bootstrap.keep = {"Assets.zip", "NotMade"};
  ASSERT_TRUE(run_game_installer(absent, request).has_value());
  EXPECT_FALSE(fs::exists(runtime / "NotMade"));
}

TEST_F(VendorInstaller, LinksAreNeverInstalled) {
  serve_installer();
  EXPECT_EQ(run_game_installer(make_run("link"), request).error(),
            "the game's installer left a link (latest.jar), which Vantrel does not install.");
  fs::remove_all(work);
  fs::create_directories(work);
  InstallerRun direct = make_run("link");
  direct.bootstrap.keep = {"Server/./latest.jar"};
  EXPECT_EQ(run_game_installer(direct, request).error(),
            "the game's installer left a link (Server/./latest.jar), which Vantrel does not install.");
}

TEST_F(VendorInstaller, AnInstallerIsRunOnlyWhenItsChecksumsHold) {
  const std::string bytes = "installer bytes";
  const std::string sha1 = core::digest::sha1_digest(bytes);
  const std::string unreadable =
      site() + " did not publish a checksum Vantrel can read for this game's installer, so Vantrel has not run it.";
  struct Case {
    std::string sha1_text;
    std::string message;
  };
  const Case cases[] = {
      {sha1.substr(0, 39), unreadable},
      {sha1 + "a", unreadable},
      {"", unreadable},
      {std::string(40, 'a'), "the installer from " + site() +
                                 " did not match the checksum published beside it, so Vantrel has not run it. Trying "
                                 "again usually fixes this."},
  };
  for (const Case& c : cases) {
    serve(bytes, c.sha1_text);
    auto outcome = run_game_installer(make_run(), request);
    ASSERT_FALSE(outcome.has_value()) << c.sha1_text;
    EXPECT_EQ(outcome.error(), c.message);
  }
  EXPECT_FALSE(fs::exists(runtime / ".bootstrap-hashes.json"));

  // A version already seen with other bytes is refused although its ".sha1" matches.
  serve(bytes, "\t" + sha1 + "\n");
  InstallerRun pinned = make_run();
  pinned.record = {{"1.2.3", std::string(64, 'b')}};
  EXPECT_EQ(run_game_installer(pinned, request).error(),
            "the installer " + site() +
                " serves for version 1.2.3 is not the one this computer downloaded for that version before. The "
                "vendor's file for that version changed, so Vantrel has not run it.");
  EXPECT_FALSE(fs::exists(work / "installer.jar"));
}

TEST_F(VendorInstaller, BadSeedsAndAddressesAreRefusedBeforeAnyDownload) {
  InstallerRun seeded = make_run();
  seeded.bootstrap.seed = {{"../auth.json", "{}"}};
  EXPECT_EQ(run_game_installer(seeded, request).error(),
            "the game's descriptor asks Vantrel to write ../auth.json before installing, which is not a small file "
            "inside the install.");
  InstallerRun unreadable = make_run();
  unreadable.address = "https://";
  EXPECT_EQ(run_game_installer(unreadable, request).error(),
            "this game's installer address is not one Vantrel can read.");
  EXPECT_TRUE(vendor.requests().empty());
}

}  // namespace
}  // namespace vantrel::supervisor
