#include "game/minecraft/install/mods_install.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "core/unicode.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;
using nlohmann::json;
using test::PublishedModFile;
using test::PublishedModVersion;

constexpr std::string_view kInstallerKeys =
    R"({"installedLoaderVersion":"0.15.11","loader":"fabric","loaderVersion":"0.15.11","mcVersion":"1.20.1",)"
    R"("modpackFiles":["pack.jar"],"modpackProjects":["pack"]})";

struct ModLines {
  std::mutex lock;  // guards lines
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    };
  }
};

class ModsInstall : public ::testing::Test {
 protected:
  test::ModrinthFixture modrinth;
  test::TempDir dir;
  ModLines log;
  CancelCheck never = [] { return false; };

  ModsInstall() { fs::create_directories(server()); }
  [[nodiscard]] fs::path server() const { return dir / "server"; }

  // A project with one release for these loaders on 1.20.1, under its id and slug.
  PublishedModVersion publish(const std::string& slug, const std::string& project_id,
                              std::vector<std::string> loaders = {"fabric"}, std::vector<std::string> required = {},
                              PublishedModFile file = {}) {
    PublishedModVersion version{.id = "v-" + slug, .project_id = project_id};
    version.loaders = std::move(loaders);
    version.required_dependencies = std::move(required);
    if (file.file_name.empty()) file.file_name = slug + "-1.0.jar";
    if (file.bytes.empty()) file.bytes = "jar of " + slug;
    version.files = {std::move(file)};
    modrinth.publish_version(version, {slug});
    modrinth.publish_project(project_id, slug);
    return version;
  }

  std::expected<ModsInstallResult, std::string> install(std::string_view loader, std::string projects,
                                                        const CancelCheck& cancel) {
    return install_minecraft_mods(server(), loader, "1.20.1", protocol::ModsRequest{std::move(projects), "", false},
                                  nullptr, log.sink(), cancel);
  }

  [[nodiscard]] std::string record() const { return test::read_file(server() / ".vantrel-loader.json"); }
  [[nodiscard]] std::size_t file_requests() const { return modrinth.requests_on(test::modrinth_host::cdn).size(); }
  [[nodiscard]] bool logged(std::string_view line) {
    std::lock_guard guard(log.lock);
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
  }
};

TEST_F(ModsInstall, InstallsARequestedModWithItsDependencyAndRecordsBoth) {
  publish("fabric-api", "P7dR8mSH");
  publish("sodium", "AANobbMI", {"fabric"}, {"P7dR8mSH"});
  test::write_file(server() / ".vantrel-loader.json", kInstallerKeys);

  auto installed = install("fabric", "sodium", never);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->installed, std::vector<std::string>{"sodium"});
  EXPECT_TRUE(installed->failed.empty());
  EXPECT_EQ(test::read_file(server() / "mods/sodium-1.0.jar"), "jar of sodium");
  EXPECT_EQ(test::read_file(server() / "mods/fabric-api-1.0.jar"), "jar of fabric-api");
  EXPECT_TRUE(logged("[Vantrel] Mods ready: sodium"));

  // Compact, keys sorted at every level, "mods" after "modpackProjects", the rest as it was.
  EXPECT_EQ(record(), std::string(kInstallerKeys.substr(0, kInstallerKeys.size() - 1)) +
                          R"(,"mods":{"dep:P7dR8mSH":{"filePath":"mods/fabric-api-1.0.jar","loader":"fabric",)"
                          R"("mcVersion":"1.20.1","versionId":"v-fabric-api"},)"
                          R"("sodium":{"filePath":"mods/sodium-1.0.jar","loader":"fabric","mcVersion":"1.20.1",)"
                          R"("versionId":"v-sodium"}}})");
  const json written = json::parse(record());

  // Everything is in place: the second run downloads nothing, and leaves no temporary file.
  const std::size_t fetched = file_requests();
  ASSERT_EQ(fetched, 2u);
  ASSERT_TRUE(install("fabric", "sodium", never).has_value());
  EXPECT_EQ(file_requests(), fetched);
  EXPECT_EQ(json::parse(record()), written);
  for (const auto& entry : fs::directory_iterator(server())) {
    EXPECT_TRUE(entry.path().filename() == "mods" || entry.path().filename() == ".vantrel-loader.json") << entry.path();
  }
}

TEST_F(ModsInstall, TheLoaderWordChoosesTheFolder) {
  EXPECT_EQ(mods_folder_name("paper"), "plugins");
  EXPECT_EQ(mods_folder_name("spigot"), "plugins");
  EXPECT_EQ(mods_folder_name("bukkit"), "plugins");
  EXPECT_EQ(mods_folder_name("Paper"), "mods");
  EXPECT_EQ(mods_folder_name("fabric"), "mods");

  publish("essentials", "ESSX", {"paper", "Paper"});
  ASSERT_TRUE(install("paper", "essentials", never).has_value());
  EXPECT_TRUE(fs::exists(server() / "plugins/essentials-1.0.jar"));
  EXPECT_FALSE(fs::exists(server() / "mods"));
  fs::remove_all(server());
  fs::create_directories(server());
  ASSERT_TRUE(install("Paper", "essentials", never).has_value());
  EXPECT_TRUE(fs::exists(server() / "mods/essentials-1.0.jar"));
  EXPECT_FALSE(fs::exists(server() / "plugins"));
}

TEST_F(ModsInstall, AWrongDigestFailsTheModAndKeepsNothing) {
  publish("lithium", "gvQqBUqZ", {"fabric"}, {},
          PublishedModFile{.file_name = "lithium.jar", .bytes = "real", .sha1_override = std::string(40, '0')});
  auto installed = install("fabric", "lithium", never);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(installed->installed.empty());
  EXPECT_EQ(installed->failed, (std::vector<FailedMod>{{"lithium", "download_failed"}}));
  EXPECT_TRUE(logged("[Vantrel] Could not install lithium: download_failed"));
  EXPECT_FALSE(fs::exists(server() / "mods/lithium.jar"));
  EXPECT_FALSE(fs::exists(server() / "mods/lithium.jar.part"));
  // No mod installed: no "Mods ready" line, and the record is written all the same.
  EXPECT_TRUE(std::none_of(log.lines.begin(), log.lines.end(),
                           [](const std::string& line) { return line.starts_with("[Vantrel] Mods ready"); }));
  EXPECT_EQ(record(), R"({"mods":{}})");
}

// A download refused before it is fetched shows its own reason in the console; the result
// keeps the planner's reason.
TEST_F(ModsInstall, ARefusedDownloadIsReportedWithItsReason) {
  const std::string foreign = modrinth.url(test::modrinth_host::elsewhere, "/f.jar");
  struct Case {
    std::string slug;
    std::function<void(json& file)> change;  // the listed file, as Modrinth would answer
    std::string line;
  };
  const std::vector<Case> cases{
      {"odd", [](json& file) { file["filename"] = "a/b.jar"; },
       "[Vantrel] Could not install odd: Refusing the file name a/b.jar."},
      {"foreign", [&](json& file) { file["url"] = foreign; },
       "[Vantrel] Could not install foreign: Refusing the download address " + foreign + "."},
      {"unsigned", [](json& file) { file["hashes"].erase("sha1"); },
       "[Vantrel] Could not install unsigned: Refusing unsigned-1.0.jar: Modrinth published no checksum for it."},
  };
  std::string projects;
  for (const Case& c : cases) {
    const PublishedModVersion version = publish(c.slug, "ID-" + c.slug);
    json listed = modrinth.version_json(version);
    c.change(listed["files"][0]);
    modrinth.publish_version_list(c.slug, json::array({listed}).dump());
    projects += c.slug + ",";
  }

  auto installed = install("fabric", projects, never);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->failed,
            (std::vector<FailedMod>{
                {"odd", "download_failed"}, {"foreign", "download_failed"}, {"unsigned", "download_failed"}}));
  for (const Case& c : cases) EXPECT_TRUE(logged(c.line)) << c.line;
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(fs::exists(server() / "mods"));
}

TEST_F(ModsInstall, RemovesWhatItInstalledBeforeAndNoLongerWants) {
  publish("sodium", "AANobbMI");
  modrinth.publish_version_list("nope", "[]");
  fs::create_directories(server() / "mods");
  fs::create_directories(server() / "plugins");
  test::write_file(server() / "plugins/Foo.jar", "from the paper days");
  test::write_file(dir / "outside.jar", "not the server's");
  fs::create_symlink(dir / "outside.jar", server() / "mods/old.jar");
  test::write_file(server() / "mods/players-own.jar", "put there by hand");
  const json old_record = {
      {"loader", "fabric"},
      {"custom", {{"z", 1}, {"a", 2}}},
      {"mods",
       {{"foo", {{"versionId", "f1"}, {"mcVersion", "1.20.1"}, {"loader", "paper"}, {"filePath", "plugins/Foo.jar"}}},
        {"old", {{"versionId", "o1"}, {"mcVersion", "1.20.1"}, {"loader", "fabric"}, {"filePath", "mods/old.jar"}}}}}};
  test::write_file(server() / ".vantrel-loader.json", old_record.dump());

  auto installed = install("fabric", "sodium, nope", never);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->failed, (std::vector<FailedMod>{{"nope", "no_release_version"}}));
  const std::vector<std::string> expected{
      "[Vantrel] Removing plugins/Foo.jar: Vantrel installed it for the server's previous loader.",
      "[Vantrel] Removing old.jar: Vantrel installed it and it is no longer wanted.",
      "[Vantrel] Could not install nope: no_release_version",
      "[Vantrel] Mods ready: sodium",
  };
  EXPECT_EQ(log.lines, expected);
  EXPECT_FALSE(fs::exists(server() / "plugins/Foo.jar"));
  EXPECT_FALSE(fs::is_symlink(server() / "mods/old.jar"));
  EXPECT_EQ(test::read_file(dir / "outside.jar"), "not the server's");  // the link went, not its target
  EXPECT_EQ(test::read_file(server() / "mods/players-own.jar"), "put there by hand");
  EXPECT_TRUE(record().starts_with(R"({"custom":{"a":2,"z":1},"loader":"fabric","mods":{"sodium":)")) << record();
  EXPECT_EQ(json::parse(record())["mods"].size(), 1u);
}

TEST_F(ModsInstall, APlanNamingPathsOutsideItsFoldersDeletesNothing) {
  fs::create_directories(server() / "mods/sub");
  test::write_file(server() / "x.jar", "x");
  test::write_file(server() / "mods/sub/y.jar", "y");
  mc::ModInstallPlan plan;
  plan.remove = {"../x.jar", "sub/y.jar", ""};
  carry_out_mod_plan(server(), "mods", plan, log.sink());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(fs::exists(server() / "x.jar"));
  EXPECT_TRUE(fs::exists(server() / "mods/sub/y.jar"));

  // A plugins folder that is a link out of the server folder is not entered.
  fs::create_directories(dir / "elsewhere");
  test::write_file(dir / "elsewhere/Foo.jar", "someone else's");
  fs::create_symlink(dir / "elsewhere", server() / "plugins");
  plan = {};
  plan.stale = {"plugins/Foo.jar"};
  carry_out_mod_plan(server(), "mods", plan, log.sink());
  EXPECT_EQ(test::read_file(dir / "elsewhere/Foo.jar"), "someone else's");
}

TEST_F(ModsInstall, DownloadsItRefusesAreNeverFetched) {
  const std::string foreign = modrinth.publish_file(test::modrinth_host::elsewhere, "/f.jar", "foreign");
  const std::string cdn = modrinth.publish_file(test::modrinth_host::cdn, "/data/P/versions/1/ok.jar", "ok");
  struct Case {
    mc::PlannerRequest::Download download;
    std::string failure;
  };
  const std::string sha1 = core::digest::sha1_digest("ok");
  const Case cases[] = {
      {{"k1", cdn, "a/b.jar", sha1}, "Refusing the file name a/b.jar."},
      {{"k2", cdn, "..", sha1}, "Refusing the file name ..."},
      {{"k3", foreign, "f.jar", sha1}, "Refusing the download address " + foreign + "."},
      {{"k4", "http://cdn.modrinth.com/data/P/versions/1/ok.jar", "ok.jar", sha1},
       "Refusing the download address http://cdn.modrinth.com/data/P/versions/1/ok.jar."},
      {{"k5", cdn, "ok.jar", std::nullopt}, "Refusing ok.jar: Modrinth published no checksum for it."},
  };
  for (const Case& c : cases) {
    const mc::PlannerReply reply = perform_mod_request(server(), "mods", mc::PlannerRequest{c.download}, never);
    EXPECT_EQ(reply, (mc::PlannerReply{c.download.key, c.failure, std::nullopt})) << c.download.key;
  }
  EXPECT_TRUE(modrinth.requests().empty());
  EXPECT_FALSE(fs::exists(server() / "mods"));

  // The same file with its digest, and in capitals, is saved.
  const mc::PlannerRequest good{mc::PlannerRequest::Download{"k6", cdn, "ok.jar", core::unicode::to_ascii_upper(sha1)}};
  EXPECT_EQ(perform_mod_request(server(), "mods", good, never), (mc::PlannerReply{"k6", std::nullopt, json(true)}));
  EXPECT_EQ(test::read_file(server() / "mods/ok.jar"), "ok");

  // A plugins folder that leads out of the server folder receives nothing.
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", server() / "plugins");
  const mc::PlannerRequest linked{mc::PlannerRequest::Download{"k7", cdn, "ok.jar", sha1}};
  EXPECT_EQ(perform_mod_request(server(), "plugins", linked, never),
            (mc::PlannerReply{"k7", "The plugins folder leads out of the server folder.", std::nullopt}));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(ModsInstall, CancellingEndsTheRunWithoutTouchingTheRecord) {
  publish("sodium", "AANobbMI");
  test::write_file(server() / ".vantrel-loader.json", kInstallerKeys);
  EXPECT_EQ(install("fabric", "sodium", [] { return true; }),
            std::unexpected(std::string("The mod install was cancelled.")));
  EXPECT_EQ(record(), kInstallerKeys);
  EXPECT_TRUE(modrinth.requests().empty());

  // Raised while the first lookup is answered slowly: that batch ends, nothing more is asked.
  modrinth.delay("/v2/project/sodium/version", std::chrono::milliseconds(400));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (modrinth.requests_to("/v2/project/sodium/version").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    cancel = true;
  });
  auto cancelled = install("fabric", "sodium", [&] { return cancel.load(); });
  canceller.join();
  EXPECT_EQ(cancelled, std::unexpected(std::string("The mod install was cancelled.")));
  EXPECT_EQ(record(), kInstallerKeys);
  EXPECT_EQ(modrinth.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(server() / "mods"));
}

// The install's modpack is put in place after this step: the step takes it as the server's
// pack over the one the record names, so that what the pack brings is neither fetched again
// nor removed.
TEST_F(ModsInstall, AModpackPlacedAfterTheStepCountsAsTheServersPackAlready) {
  publish("fabric-api", "P7dR8mSH");
  publish("sodium", "AANobbMI", {"fabric"}, {"P7dR8mSH"});
  const json old_record = {
      {"loader", "fabric"},
      {"modpackFiles", {"old-pack.jar"}},
      {"modpackProjects", {"OLDPACK"}},
      {"mods",
       {{"shared",
         {{"versionId", "s1"}, {"mcVersion", "1.20.1"}, {"loader", "fabric"}, {"filePath", "mods/shared.jar"}}},
        {"sodium",
         {{"versionId", "v-sodium"},
          {"mcVersion", "1.20.1"},
          {"loader", "fabric"},
          {"filePath", "mods/sodium-1.0.jar"}}}}}};
  // The pack holds shared.jar, brings sodium's jar and provides the project sodium requires.
  const IncomingModpack pack{{"shared.jar", "sodium-1.0.jar"}, {"P7dR8mSH"}, {"sodium-1.0.jar"}};
  struct Case {
    const IncomingModpack* incoming;
    std::size_t downloads;
    bool shared_kept;
  };
  for (const Case& c : {Case{&pack, 0, true}, Case{nullptr, 2, false}}) {
    SCOPED_TRACE(c.incoming != nullptr ? "with the incoming pack" : "with the record's pack");
    fs::remove_all(server());
    fs::create_directories(server() / "mods");
    test::write_file(server() / "mods/shared.jar", "no longer asked for");
    test::write_file(server() / ".vantrel-loader.json", old_record.dump());
    const std::size_t fetched = file_requests();
    auto installed = install_minecraft_mods(server(), "fabric", "1.20.1", protocol::ModsRequest{"sodium", "", false},
                                            c.incoming, log.sink(), never);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(installed->installed, std::vector<std::string>{"sodium"});
    EXPECT_EQ(file_requests() - fetched, c.downloads);
    EXPECT_EQ(fs::exists(server() / "mods/shared.jar"), c.shared_kept);
    EXPECT_EQ(json::parse(record())["mods"].contains("dep:P7dR8mSH"), c.incoming == nullptr);
  }
}

TEST_F(ModsInstall, AnUnreadableRecordIsKeptAsideAndRemovesNothing) {
  publish("sodium", "AANobbMI");
  for (const std::string damaged : {"{not json", "[1,2]"}) {
    fs::remove_all(server());
    fs::create_directories(server() / "mods");
    test::write_file(server() / "mods/old.jar", "mine");
    test::write_file(server() / ".vantrel-loader.json", damaged);
    log.lines.clear();
    auto installed = install("fabric", "sodium", never);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(test::read_file(server() / "mods/old.jar"), "mine");
    EXPECT_EQ(test::read_file(server() / ".vantrel-loader.json.damaged"), damaged);
    const std::string cause = damaged == "[1,2]" ? "it is not a JSON object" : "it is not JSON";
    EXPECT_TRUE(logged("[Vantrel] The server's loader record could not be read (" + cause +
                       "); it was kept as .vantrel-loader.json.damaged."))
        << damaged;
    EXPECT_EQ(json::parse(record()).size(), 1u);
    EXPECT_TRUE(json::parse(record())["mods"].contains("sodium"));
  }

  // A malformed entry of a readable record only empties that entry: nothing is removed for it.
  fs::remove_all(server());
  fs::create_directories(server() / "mods");
  test::write_file(server() / "mods/old.jar", "mine");
  test::write_file(server() / ".vantrel-loader.json",
                   R"({"loader":"fabric","modpackFiles":[1],"mods":{"old":{"versionId":"o","mcVersion":"1.20.1",)"
                   R"("loader":"fabric"}}})");
  ASSERT_TRUE(install("fabric", "sodium", never).has_value());
  EXPECT_EQ(test::read_file(server() / "mods/old.jar"), "mine");
  EXPECT_FALSE(fs::exists(server() / ".vantrel-loader.json.damaged"));
  EXPECT_EQ(json::parse(record())["modpackFiles"], json::array({1}));
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
