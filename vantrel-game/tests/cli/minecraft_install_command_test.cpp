// The minecraft-install command against the Minecraft vendors fixture: the words it takes,
// the install request it makes of them and its one JSON line.
#include "game/cli/minecraft_install_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "game/minecraft/install/mods_install.hpp"
#include "support/in_folder.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/program_run.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

struct InstallCommandRun {
  std::expected<int, std::string> status = 0;
  std::string out;
  std::string err;
};

InstallCommandRun run_install(const std::vector<std::string>& args) {
  InstallCommandRun run;
  ::testing::internal::CaptureStdout();
  run.err = test::capture_stderr([&] { run.status = cli_minecraft_install(args); });
  run.out = ::testing::internal::GetCapturedStdout();
  return run;
}

class MinecraftInstallCommand : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir dir;
  fs::path server = dir / "server";
  fs::path runtime = test::make_java_root(dir / "runtime");

  MinecraftInstallCommand() { vendors.publish_minecraft({{"1.21.1", std::string(4000, 's'), 17}}, "1.21.1"); }
  ~MinecraftInstallCommand() override { minecraft_install::set_install_minecraft_mods({}); }
};

TEST(MinecraftInstallWords, RefusalsPrintNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string required = "--server-dir and --runtime-dir are required.";
  const std::vector<Case> cases{
      {{}, required},
      {{"--server-dir", "/s"}, required},
      {{"--server-dir", "", "--runtime-dir", "/r"}, required},
      {{"--server-dir", "/s", "--runtime-dir"}, "--runtime-dir needs a value."},
      {{"server", "--server-dir", "/s"}, "minecraft-install does not take server."},
      {{"-", "x"}, "minecraft-install does not take -."},
      {{"--no-auto-fix", "Fabric"}, "minecraft-install does not take Fabric."},
  };
  for (const Case& c : cases) {
    const InstallCommandRun run = run_install(c.args);
    EXPECT_EQ(run.status, std::unexpected(c.message));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(MinecraftInstallCommand, AFabricServerIsInstalledAndReportedOnOneSortedLine) {
  vendors.publish_loader("fabric");
  const InstallCommandRun run = run_install({"--server-dir", server.string(), "--runtime-dir", runtime.string(),
                                             "--type", "Fabric", "--version", "1.21.1", "--memory-mb", "4g"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  const auto line = core::json::parse_value(run.out);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->at("success"), true);
  EXPECT_EQ(line->at("loader"), "fabric");
  EXPECT_EQ(line->at("mc_version"), "1.21.1");
  EXPECT_EQ(line->at("jar_path"), "fabric-server-launch.jar");
  EXPECT_EQ(line->at("java_args"), Value::array());
  EXPECT_EQ(line->at("installed_mods"), Value::array());
  EXPECT_EQ(line->at("failed_mods"), Value::array());
  EXPECT_TRUE(line->at("java_path").get<std::string>().starts_with(runtime.string())) << run.out;
  EXPECT_TRUE(run.out.starts_with(R"({"failed_mods":[],"installed_mods":[],"jar_path":"fabric-server-launch.jar",)"));
  EXPECT_TRUE(fs::exists(server / "fabric-server-launch.jar"));
  EXPECT_NE(run.err.find("[Vantrel] Setting up fabric 1.21.1"), std::string::npos) << run.err;
}

// A misspelt option with everything else in place: refused, and nothing is fetched or made.
TEST_F(MinecraftInstallCommand, AMisspeltOptionStopsTheInstallBeforeItStarts) {
  for (const std::string misspelt : {"--versoin", "--modrinth-project", "--typ"}) {
    const InstallCommandRun run =
        run_install({"--server-dir", server.string(), "--runtime-dir", runtime.string(), misspelt, "1.21.1"});
    EXPECT_EQ(run.status, std::unexpected("minecraft-install does not take " + misspelt + "."));
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(vendors.requests_to("/mc/game/version_manifest.json"), 0u);
  EXPECT_FALSE(fs::exists(server));
}

TEST_F(MinecraftInstallCommand, TheModsRequestCarriesTheWordsAndTheModsReport) {
  std::optional<protocol::ModsRequest> asked;
  minecraft_install::set_install_minecraft_mods(
      [&](const fs::path&, std::string_view, std::string_view, const protocol::ModsRequest& request,
          const minecraft_install::IncomingModpack*, const minecraft_install::LogSink&,
          const minecraft_install::CancelCheck&) -> std::expected<minecraft_install::ModsInstallResult, std::string> {
        asked = request;
        return minecraft_install::ModsInstallResult{{"sodium"}, {{"lithium", "No version for 1.21.1."}}};
      });
  const InstallCommandRun run =
      run_install({"--no-auto-fix", "--server-dir", server.string(), "--runtime-dir", runtime.string(),
                   "--modrinth-projects", "sodium,lithium", "--excluded-ids", "x1", "--modrinth-modpack", ""});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, (protocol::ModsRequest{.projects = "sodium,lithium", .excluded = "x1", .no_auto_fix = true}));
  const auto line = core::json::parse_value(run.out);
  ASSERT_TRUE(line.has_value()) << run.out;
  EXPECT_EQ(line->at("installed_mods"), Value::array({"sodium"}));
  EXPECT_EQ(line->at("failed_mods"), Value::array({Value{{"reason", "No version for 1.21.1."}, {"slug", "lithium"}}}));
  EXPECT_EQ(line->at("loader"), "vanilla");
  EXPECT_EQ(line->at("jar_path"), "server.jar");
}

// A modpack server's first install, into a folder that does not exist yet: the folder is
// made (owner-only) before the pack's files go into it, with or without override files.
TEST_F(MinecraftInstallCommand, AModpackServerIsInstalledIntoAFolderThatDoesNotExistYet) {
  vendors.publish_loader("fabric");
  struct Case {
    std::string name;
    std::vector<test::ZipEntry> overrides;
  };
  const std::vector<Case> cases{
      {"overrides", {test::ZipEntry::file("overrides/config/pack.toml", "difficulty = 3\n")}},
      {"mods only", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / "servers" / c.name;
    const fs::path pack = runtime / "modpacks-cache" / (c.name + ".mrpack");
    fs::create_directories(pack.parent_path());
    test::write_file(pack, test::mrpack_bytes(test::modpack_index("1.21.1", "fabric-loader", "0.16.5"), c.overrides));

    const InstallCommandRun run = run_install(
        {"--server-dir", folder.string(), "--runtime-dir", runtime.string(), "--modrinth-modpack", pack.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto line = core::json::parse_value(run.out);
    ASSERT_TRUE(line.has_value()) << run.out;
    EXPECT_EQ(line->at("loader"), "fabric");
    EXPECT_EQ(line->at("jar_path"), "fabric-server-launch.jar");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_directory(folder / "mods"));
    if (!c.overrides.empty()) {
      EXPECT_EQ(test::read_file(folder / "config/pack.toml"), "difficulty = 3\n");
    }
    const auto record = core::json::parse_value(test::read_file(folder / ".vantrel-loader.json"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("loader"), "fabric");
    EXPECT_EQ(record->at("mcVersion"), "1.21.1");
  }
}

// A pack that carries files named like the records Vantrel keeps in a server folder: each
// is skipped with a line that says so, and the records stay the program's own.
TEST_F(MinecraftInstallCommand, AnOverrideNamedLikeOneOfTheProgramsRecordsIsSkippedForThatReason) {
  vendors.publish_loader("fabric");
  const fs::path pack = runtime / "modpacks-cache" / "records.mrpack";
  fs::create_directories(pack.parent_path());
  test::write_file(
      pack, test::mrpack_bytes(
                test::modpack_index("1.21.1", "fabric-loader", "0.16.5"),
                {test::ZipEntry::file("overrides/.vantrel-loader.json", R"({"loader":"x"})"),
                 test::ZipEntry::file("overrides/.vantrel-restore-journal.json", R"({"state":"placing","units":[]})"),
                 test::ZipEntry::file("overrides/config/pack.toml", "difficulty = 3\n")}));

  const InstallCommandRun run = run_install(
      {"--server-dir", server.string(), "--runtime-dir", runtime.string(), "--modrinth-modpack", pack.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const char* record : {".vantrel-loader.json", ".vantrel-restore-journal.json"}) {
    EXPECT_NE(run.err.find(fmt::format("[Modpack] Skipping {}: Vantrel keeps its own records of the server under that "
                                       "name, and a modpack never writes them.",
                                       record)),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(run.err.find("does not decide how the server is started"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(server / ".vantrel-restore-journal.json"));
  const auto record = core::json::parse_value(test::read_file(server / ".vantrel-loader.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->at("loader"), "fabric");
  EXPECT_EQ(test::read_file(server / "config/pack.toml"), "difficulty = 3\n");
}

// Folders given relative to the folder the command runs in: the loader's installer runs in
// the server folder, and finds the Java of the runtime folder all the same.
TEST_F(MinecraftInstallCommand, RelativeFoldersAreTakenFromTheCurrentFolder) {
  vendors.publish_loader("fabric");
  test::InFolder here(dir.path());
  const InstallCommandRun run = run_install(
      {"--server-dir", "servers/fabric", "--runtime-dir", "runtime", "--type", "fabric", "--version", "1.21.1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto line = core::json::parse_value(run.out);
  ASSERT_TRUE(line.has_value()) << run.out;
  EXPECT_EQ(line->at("jar_path"), "fabric-server-launch.jar");
  EXPECT_EQ(line->at("java_path"), (runtime / "java-17/jdk/bin/java").string());
  EXPECT_TRUE(fs::exists(dir / "servers/fabric/fabric-server-launch.jar"));
}

// Standard error tells whoever waits what the install fetches and each attempt it makes
// again, rather than nothing until the network has failed four times.
TEST_F(MinecraftInstallCommand, EachFetchAndEachRetryIsToldOnStandardError) {
  const std::string jar_path = test::MinecraftVendorsFixture::server_jar_path({"1.21.1", std::string(4000, 's'), 17});
  auto jar_calls = std::make_shared<std::atomic<int>>(0);
  auto jar = std::make_shared<test::FixtureBody>(test::FixtureBody::text(std::string(4000, 's')));
  vendors.http().route(jar_path, [jar_calls, jar](const test::FixtureRequest& request) {
    return ++*jar_calls == 1 ? test::FixtureReply::text(503, "busy") : test::ranged_reply(*jar, request);
  });
  const auto document = [&](std::string_view host, std::string_view path) {
    std::string url = vendors.url(host, path);
    return "[Vantrel] Fetching " + url.substr(url.find("://") + 3);
  };
  const std::string manifest = document(test::vendor_host::mojang_meta, "/mc/game/version_manifest.json");
  const std::string jar_document = document(test::vendor_host::mojang_data, jar_path);
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  };

  const InstallCommandRun run =
      run_install({"--server-dir", server.string(), "--runtime-dir", runtime.string(), "--version", "1.21.1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.err);
  const std::vector<std::string> expected_in_order = {
      manifest + "...",
      document(test::vendor_host::mojang_meta, "/v1/packages/1.21.1.json") + "...",
      jar_document + "...",
      jar_document + " failed (attempt 1 of 4); trying again in 2 s.",
  };
  auto from = lines.begin();
  for (const std::string& line : expected_in_order) {
    from = std::find(from, lines.end(), line);
    ASSERT_NE(from, lines.end()) << line << "\nin:\n" << run.err;
  }

  // A manifest that never comes: every retry is told before the install gives up.
  vendors.http().route("/mc/game/version_manifest.json",
                       [](const test::FixtureRequest&) { return test::FixtureReply::text(503, "busy"); });
  const InstallCommandRun failed =
      run_install({"--server-dir", server.string(), "--runtime-dir", runtime.string(), "--version", "1.21.1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(lines_of(failed.err), (std::vector<std::string>{
                                      manifest + "...",
                                      manifest + " failed (attempt 1 of 4); trying again in 2 s.",
                                      manifest + " failed (attempt 2 of 4); trying again in 5 s.",
                                      manifest + " failed (attempt 3 of 4); trying again in 10 s.",
                                  }));
}

TEST_F(MinecraftInstallCommand, AFailedInstallStillPrintsItsLineAndEndsWithStatusOne) {
  const InstallCommandRun run =
      run_install({"--server-dir", server.string(), "--runtime-dir", runtime.string(), "--version", "9.9.9"});
  ASSERT_EQ(run.status, 1);
  const auto line = core::json::parse_value(run.out);
  ASSERT_TRUE(line.has_value()) << run.out;
  EXPECT_EQ(line->size(), 4u);
  EXPECT_EQ(line->at("success"), false);
  EXPECT_FALSE(line->at("error").get<std::string>().empty());
  EXPECT_TRUE(run.out.starts_with(R"({"error":)"));
  EXPECT_TRUE(run.out.ends_with(R"(,"failed_mods":[],"installed_mods":[],"success":false})"
                                "\n"));
}

TEST(InstalledServerJson, TheJarIsNamedInsideTheServerFolderOrInFull) {
  minecraft_install::InstalledServer installed;
  installed.jar_path = "/srv/one/libraries/net/x.jar";
  EXPECT_EQ(installed_server_json("/srv/one", installed).at("jar_path"), "libraries/net/x.jar");
  EXPECT_EQ(installed_server_json("/srv/one/", installed).at("jar_path"), "libraries/net/x.jar");
  installed.jar_path = "/opt/shared/server.jar";
  EXPECT_EQ(installed_server_json("/srv/one", installed).at("jar_path"), "/opt/shared/server.jar");
  installed.jar_path = "/srv/one-other/server.jar";
  EXPECT_EQ(installed_server_json("/srv/one", installed).at("jar_path"), "/srv/one-other/server.jar");
  installed.java_args = std::vector<std::string>{"@user_jvm_args.txt"};
  EXPECT_EQ(installed_server_json("/srv/one", installed).at("java_args"), Value::array({"@user_jvm_args.txt"}));
}

// The real program: the status of a failed install reaches the shell.
TEST(MinecraftInstallWords, TheProgramEndsWithTheCommandsStatus) {
  const test::ProgramRun refused = test::run_game_program({"minecraft-install", "--server-dir", "/srv/one"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "--server-dir and --runtime-dir are required.\n");
}

}  // namespace
}  // namespace vantrel::game::cli
