#include "supervisor/minecraft_fetch/spigot_buildtools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zulu_service.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::FixtureReply;
using test::FixtureRequest;

constexpr std::string_view kBuildToolsPath =
    "/jenkins/job/BuildTools/lastSuccessfulBuild/artifact/target/BuildTools.jar";

class SpigotBuild : public ::testing::Test {
 protected:
  // A download refused for good still pauses between its attempts; recorded, not slept.
  test::PauseRecorder pauses;
  test::TestNetworkScope network;
  test::ZuluService zulu;
  test::HttpFixture sources{test::shared_test_ca().server};
  test::TempDir dir;
  fs::path folder = dir / "cache/buildtools-cache";
  std::vector<std::string> log;
  std::atomic<bool> stop{false};

  SpigotBuild() {
    set_spigot_sources({sources.url("", "mirror.example.test"), sources.url(kBuildToolsPath, "mirror.example.test")});
  }
  ~SpigotBuild() override { set_spigot_sources({}); }

  std::expected<fs::path, std::string> build(std::string_view flavour, std::string_view version) {
    const SpigotJava java{{dir / "java", std::nullopt}, 17, [](std::string_view) {}, [this] { return stop.load(); }};
    return build_spigot_server(
        folder, flavour, version, java, [this](std::string_view line) { log.emplace_back(line); },
        [this] { return stop.load(); });
  }
  void serve_buildtools() {
    // The stand-in BuildTools, built with the tests.
    const std::string jar = test::read_file(std::string(VANTREL_TEST_PROGRAMS) + "/FakeBuildTools.jar");
    sources.route(std::string(kBuildToolsPath),
                  [jar](const FixtureRequest& r) { return test::ranged_reply(test::FixtureBody::text(jar), r); });
  }
  bool logged(std::string_view line) const { return std::ranges::find(log, line) != log.end(); }
  std::string mirror_label() const { return "mirror.example.test:" + std::to_string(sources.port()); }
};

TEST_F(SpigotBuild, AJarBuiltEarlierForThatVersionIsReusedWithoutAsking) {
  fs::create_directories(folder);
  test::write_file(folder / "spigot-1.21.1.jar", "built");
  test::write_file(folder / "spigot-1.21.1-R0.1-SNAPSHOT.jar", "built");
  EXPECT_EQ(build("spigot", "1.21.1"), folder / "spigot-1.21.1.jar");
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] Using the spigot 1.21.1 server built earlier."});

  fs::remove(folder / "spigot-1.21.1.jar");
  EXPECT_EQ(build("spigot", "1.21.1"), folder / "spigot-1.21.1-R0.1-SNAPSHOT.jar");
  EXPECT_EQ(sources.requests().size(), 0u);
}

TEST_F(SpigotBuild, AJarOfAnotherVersionIsNeverTakenForTheOneAsked) {
  fs::create_directories(folder);
  test::write_file(folder / "spigot-1.21.10.jar", "the wrong server");
  test::write_file(folder / "craftbukkit-1.21.1.jar", "another flavour");
  sources.route("/spigot/spigot-1.21.1.jar", [](const FixtureRequest&) { return FixtureReply::text(200, "prebuilt"); });
  EXPECT_EQ(build("spigot", "1.21.1"), folder / "spigot-1.21.1.jar");
  EXPECT_EQ(test::read_file(folder / "spigot-1.21.1.jar"), "prebuilt");
  EXPECT_EQ(log, std::vector<std::string>{"[BuildTools] Trying a prebuilt jar from " + mirror_label() + "..."});
}

// The folder is scanned by names only: a name the scan had to repair (bytes that are not
// UTF-8) leads to no file, and a folder named like a jar is no jar; neither is taken for a
// jar built earlier, and the prebuilt jar is fetched instead.
TEST_F(SpigotBuild, OnlyAJarThereAsAFileUnderItsNameIsReused) {
  struct Case {
    std::string name;
    bool folder = false;
  };
  const std::vector<Case> cases{{"spigot-1.21.1-caf\xE9.jar"}, {"spigot-1.21.1-R0.1.jar", true}};
  sources.route("/spigot/spigot-1.21.1.jar", [](const FixtureRequest&) { return FixtureReply::text(200, "prebuilt"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.folder) {
      fs::create_directories(folder / c.name);
    } else {
      test::write_file(folder / c.name, "built");
    }
    log.clear();
    const auto built = build("spigot", "1.21.1");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(*built, folder / "spigot-1.21.1.jar");
    EXPECT_TRUE(fs::is_regular_file(*built));
    EXPECT_FALSE(logged("[Vantrel] Using the spigot 1.21.1 server built earlier."));
  }
}

TEST(FindBuiltJar, TakesOnlyTheVersionAskedAndTheGreatestName) {
  test::TempDir dir;
  for (const char* name : {"spigot-1.21.10.jar", "spigot-1.21.1-R0.1-SNAPSHOT.jar", "spigot-1.21.1-a.jar",
                           "spigot-1.21.1x.jar", "spigot-1.21.1.jar.part", "BuildTools.jar"}) {
    test::write_file(dir / name, "");
  }
  EXPECT_EQ(find_built_jar(dir.path(), "spigot", "1.21.1"), dir / "spigot-1.21.1-a.jar");
  EXPECT_EQ(find_built_jar(dir.path(), "spigot", "1.21.10"), dir / "spigot-1.21.10.jar");
  EXPECT_EQ(find_built_jar(dir.path(), "spigot", "1.21"), std::nullopt);
  EXPECT_EQ(find_built_jar(dir / "missing", "spigot", "1.21.1"), std::nullopt);
}

TEST_F(SpigotBuild, WithoutAPrebuiltJarBuildToolsRunsUnderTheJdkFromCleanCheckouts) {
  serve_buildtools();
  fs::create_directories(folder / "work/decompile");
  test::write_file(folder / "work/decompile/index.lock", "");
  fs::create_directories(folder / "Spigot/.git");
  test::write_file(folder / "Spigot/.git/HEAD", "ref: refs/heads/patched\n");
  fs::create_directories(folder / "Bukkit/.git");
  test::write_file(folder / "Bukkit/.git/HEAD", "ref: refs/heads/master\n");
  test::write_file(folder / "Bukkit/.git/index.lock", "");

  auto jar = build("spigot", "1.21.1");
  ASSERT_TRUE(jar.has_value()) << jar.error();
  EXPECT_EQ(*jar, folder / "spigot-1.21.1.jar");
  EXPECT_EQ(test::read_file(*jar), "server jar spigot-1.21.1.jar");

  const fs::path jdk_home = dir / "java/java-17-jdk/zulu17.50.19-ca-jdk17.0.11-linux_x64";
  EXPECT_EQ(test::read_file(folder / "java-args.txt"),
            "-jar\n" + (folder / "BuildTools.jar").string() + "\n--rev\n1.21.1\n--compile\nspigot\n--nogui\n");
  EXPECT_EQ(test::read_file(folder / "java-home.txt"), jdk_home.string());
  EXPECT_EQ(test::read_file(folder / "runs.txt"), "run\n");

  // Locks of an interrupted run and a checkout left on the patched branch are gone.
  EXPECT_FALSE(fs::exists(folder / "work/decompile/index.lock"));
  EXPECT_FALSE(fs::exists(folder / "Bukkit/.git/index.lock"));
  EXPECT_FALSE(fs::exists(folder / "Spigot"));
  EXPECT_TRUE(fs::exists(folder / "Bukkit/.git/HEAD"));

  EXPECT_EQ(log.front(), "[BuildTools] Trying a prebuilt jar from " + mirror_label() + "...");
  EXPECT_TRUE(
      logged("[BuildTools] Not there; compiling from source with BuildTools (about ten minutes the first time)..."));
  EXPECT_TRUE(logged("[BuildTools] Removing Spigot: an earlier run left it unusable."));
  EXPECT_TRUE(logged("Attempting to build version: '1.21.1'"));
  EXPECT_TRUE(logged("  - Saved as spigot-1.21.1.jar"));
  EXPECT_EQ(sources.requests_to(kBuildToolsPath).size(), 1u);

  // The next install of another version reuses BuildTools.jar as it is.
  auto next = build("spigot", "1.21.4");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, folder / "spigot-1.21.4.jar");
  EXPECT_EQ(sources.requests_to(kBuildToolsPath).size(), 1u);
}

TEST_F(SpigotBuild, AFailedBuildIsRunOnceMoreFromCleanSources) {
  serve_buildtools();
  fs::create_directories(folder / "CraftBukkit");
  fs::create_directories(folder / "work");
  test::write_file(folder / "fail-first", "");
  auto jar = build("craftbukkit", "1.20.4");
  ASSERT_TRUE(jar.has_value()) << jar.error();
  EXPECT_EQ(*jar, folder / "craftbukkit-1.20.4.jar");
  EXPECT_EQ(test::read_file(folder / "runs.txt"), "run\nrun\n");
  EXPECT_TRUE(logged("[BuildTools] It failed; starting again from clean sources."));
  EXPECT_FALSE(fs::exists(folder / "CraftBukkit"));
  EXPECT_FALSE(fs::exists(folder / "work"));

  // Two failures: the second run's message, and only one rebuild.
  fs::remove(folder / "runs.txt");
  test::write_file(folder / "always-fail", "");
  auto failed = build("spigot", "1.20.4");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("The loader installer failed (exit code 1).\nInstaller output:\n"))
      << failed.error();
  EXPECT_NE(failed.error().find("\nError compiling Spigot. Please check the wiki for FAQs."), std::string::npos)
      << failed.error();
  EXPECT_EQ(test::read_file(folder / "runs.txt"), "run\nrun\n");
}

TEST_F(SpigotBuild, ABuildThatLeavesOnlyAnotherVersionFails) {
  serve_buildtools();
  fs::create_directories(folder);
  test::write_file(folder / "produce", "spigot-1.21.2.jar");
  auto jar = build("spigot", "1.21.1");
  ASSERT_FALSE(jar.has_value());
  EXPECT_EQ(jar.error(), "BuildTools did not produce a spigot jar for 1.21.1.");
  EXPECT_TRUE(fs::exists(folder / "spigot-1.21.2.jar"));
}

TEST_F(SpigotBuild, NothingComesOverPlainHttpEvenThroughARedirect) {
  sources.route("/spigot/spigot-1.21.1.jar", [](const FixtureRequest&) {
    return FixtureReply::redirect(302, "http://mirror.example.test:1/spigot/spigot-1.21.1.jar");
  });
  sources.route(std::string(kBuildToolsPath), [](const FixtureRequest&) {
    return FixtureReply::redirect(302, "http://mirror.example.test:1/BuildTools.jar");
  });
  auto jar = build("spigot", "1.21.1");
  ASSERT_FALSE(jar.has_value());
  EXPECT_TRUE(
      logged("[BuildTools] Not there; compiling from source with BuildTools (about ten minutes the first time)..."));
  EXPECT_FALSE(fs::exists(folder / "BuildTools.jar"));
  EXPECT_FALSE(fs::exists(folder / "spigot-1.21.1.jar"));
  EXPECT_EQ(zulu.archive_requests(), 0u);
}

TEST_F(SpigotBuild, AStopDuringTheMirrorDownloadBuildsNothing) {
  sources.route("/spigot/spigot-1.21.1.jar", [this](const FixtureRequest&) {
    stop = true;
    return FixtureReply::text(503, "busy");
  });
  EXPECT_EQ(build("spigot", "1.21.1").error(), "The server install was cancelled.");
  EXPECT_EQ(sources.requests_to(kBuildToolsPath).size(), 0u);
  EXPECT_FALSE(fs::exists(folder / "spigot-1.21.1.jar"));
}

TEST_F(SpigotBuild, AVersionThatIsNotOneNameIsRefused) {
  for (std::string_view version : {"../../evil", "1.21/x", "..", ""}) {
    auto jar = build("spigot", version);
    ASSERT_FALSE(jar.has_value()) << version;
    EXPECT_EQ(jar.error(), "\"" + std::string(version) + "\" is not a Minecraft version BuildTools can build.");
  }
  EXPECT_EQ(sources.requests().size(), 0u);
}

TEST(RemoveStaleLockFiles, RemovesLockFilesAndLinksButFollowsNoLink) {
  test::TempDir dir;
  fs::create_directories(dir / "tools/a/b");
  fs::create_directories(dir / "elsewhere");
  test::write_file(dir / "tools/top.lock", "");
  test::write_file(dir / "tools/a/b/deep.lock", "");
  test::write_file(dir / "tools/a/keep.txt", "");
  test::write_file(dir / "elsewhere/theirs.lock", "");
  fs::create_symlink(dir / "elsewhere", dir / "tools/link");
  fs::create_symlink(dir / "elsewhere/theirs.lock", dir / "tools/link.lock");
  fs::create_directories(dir / "tools/folder.lock");
  remove_stale_lock_files(dir / "tools");
  EXPECT_FALSE(fs::exists(dir / "tools/top.lock"));
  EXPECT_FALSE(fs::exists(dir / "tools/a/b/deep.lock"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tools/link.lock")));
  EXPECT_TRUE(fs::exists(dir / "tools/a/keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/theirs.lock"));
  EXPECT_TRUE(fs::is_directory(dir / "tools/folder.lock"));
  remove_stale_lock_files(dir / "missing");
}

}  // namespace
}  // namespace vantrel::supervisor
