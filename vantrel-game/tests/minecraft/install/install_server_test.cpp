#include "game/minecraft/install/install_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "game/minecraft/modpack/install_mrpack.hpp"
#include "game/minecraft/modpack/modpack_staging.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "support/free_port.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;
using test::FixtureReply;
using test::FixtureRequest;
namespace host = test::vendor_host;

// A vanilla server jar whose bundler needs the class-file major given.
std::string bundler_jar(unsigned char major) {
  test::TempDir scratch;
  const std::string header = std::string("\xCA\xFE\xBA\xBE\x00\x00\x00", 7) + static_cast<char>(major);
  test::write_zip(scratch / "server.jar", std::vector<test::ZipEntry>{test::ZipEntry::file(
                                              "net/minecraft/bundler/Main.class", header + "code")});
  return test::read_file(scratch / "server.jar");
}

class InstallServer : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir dir;
  fs::path folder = dir / "servers/one";
  fs::path runtime = test::make_java_root(dir / "runtime");
  std::vector<std::string> log;

  InstallServer() {
    vendors.publish_minecraft({{"1.21.1", bundler_jar(61), 17}, {"1.20.1", std::string(5000, 'v'), 17}}, "1.21.1");
  }
  ~InstallServer() override {
    minecraft_modpack::set_prepare_mrpack({});
    set_install_minecraft_mods({});
  }

  std::expected<InstalledServer, std::string> install(const protocol::Install& request,
                                                      const std::string& java_path = "java") {
    return install_minecraft_server(
        folder, request, java_path, 2048, [this](std::string_view line) { log.emplace_back(line); },
        [] { return false; });
  }
  [[nodiscard]] bool logged(std::string_view line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  [[nodiscard]] std::string record() const { return test::read_file(folder / ".vantrel-loader.json"); }
  protocol::Install request(std::string loader, std::optional<std::string> version = "1.21.1") {
    protocol::Install install;
    install.loader = std::move(loader);
    install.version = std::move(version);
    return install;
  }
};

TEST_F(InstallServer, FabricIsSetUpOnceThenKept) {
  vendors.publish_loader("fabric");
  protocol::Install fabric = request("fabric");
  fabric.java = protocol::JavaRequest{runtime, std::nullopt};

  auto first = install(fabric);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->jar_path, folder / "fabric-server-launch.jar");
  EXPECT_EQ(first->java_path, (runtime / "java-17/jdk/bin/java").string());
  EXPECT_EQ(first->loader, "fabric");
  EXPECT_EQ(first->mc_version, "1.21.1");
  EXPECT_EQ(first->java_args, std::nullopt);
  EXPECT_EQ(first->mods, std::nullopt);
  EXPECT_EQ(first->java_major, 17);
  EXPECT_TRUE(logged("[Vantrel] Setting up fabric 1.21.1 (the server's loader or version changed)."));
  EXPECT_EQ(record(), R"({"installedLoaderVersion":"0.16.5","loader":"fabric","mcVersion":"1.21.1"})");

  log.clear();
  const auto files_before = std::distance(fs::recursive_directory_iterator(folder), {});
  auto second = install(fabric);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(folder), {}), files_before);
  EXPECT_EQ(vendors.requests_to("/v2/versions/installer"), 1u);
}

TEST_F(InstallServer, SwitchingLoaderClearsThePreviousOnesFilesButNotTheOtherRecords) {
  vendors.publish_loader("fabric");
  ASSERT_TRUE(install(request("fabric")).has_value());
  fs::create_directories(folder / "mods");
  test::write_file(folder / "mods/own.jar", "mod");
  test::write_file(folder / "mods/pack.jar", "pack mod");
  test::write_file(folder / ".vantrel-loader.json",
                   R"({"installedLoaderVersion":"0.16.5","loader":"fabric","mcVersion":"1.21.1",)"
                   R"("mods":{"P":{"filePath":"mods/own.jar"}},"modpackFiles":["pack.jar"],"modpackProjects":["M"]})");
  const std::string jar = "paper jar";
  const std::string url = vendors.publish_paper_jar("/v1/objects/130/paper-1.21.1-130.jar", jar);
  vendors.publish_paper_builds("1.21.1", R"([{"id":130,"channel":"STABLE","downloads":{"server:default":{"url":")" +
                                             url + R"(","checksums":{"sha256":")" + test::sha256_hex(jar) +
                                             R"("}}}}])");

  auto paper = install(request("paper"));
  ASSERT_TRUE(paper.has_value()) << paper.error();
  EXPECT_EQ(paper->jar_path, folder / "paper-1.21.1-130.jar");
  for (std::string_view gone : {"fabric-server-launch.jar", "server.jar", "libraries", "mods/pack.jar"}) {
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(folder / "mods/own.jar"));
  // Without a modpack now, the pack's keys are emptied; the mods record stays as it was.
  EXPECT_EQ(record(), R"({"loader":"paper","mcVersion":"1.21.1","modpackFiles":[],"modpackProjects":[],)"
                      R"("mods":{"P":{"filePath":"mods/own.jar"}}})");
}

TEST_F(InstallServer, ForgeRecordsTheResolvedBuildOrTheRequestWhenTheListIsUnreachable) {
  vendors.publish_minecraft({{"1.20.1", std::string(5000, 'v'), 17}}, "1.20.1");
  vendors.publish_loader("forge", {"1.20.1-46.0.1", "1.20.1-47.2.0", "1.20.1-47.3.0"});
  protocol::Install forge = request("forge", "1.20.1");
  forge.loader_version = "47.2.0";
  auto resolved = install(forge);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(record(), R"({"installedLoaderVersion":"1.20.1-47.2.0","loader":"forge","loaderVersion":"1.20.1-47.2.0",)"
                      R"("mcVersion":"1.20.1"})");
  EXPECT_TRUE(logged("[Vantrel] Installing forge 1.20.1-47.2.0 for Minecraft 1.20.1..."));
  EXPECT_EQ(resolved->java_args,
            (std::vector<std::string>{"@user_jvm_args.txt",
                                      "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"}));

  // The list cannot be fetched: the request is recorded as it came, and its build is what
  // the installer address names.
  test::TempDir other;
  folder = other / "server";
  vendors.http().route("/net/minecraftforge/forge/maven-metadata.xml",
                       [](const FixtureRequest&) { return FixtureReply::text(503, "down"); });
  vendors.publish_installer(host::forge, "/net/minecraftforge/forge/47.2.0/forge-47.2.0-installer.jar",
                            test::MinecraftVendorsFixture::installer_jar("forge 1.20.1-47.2.0"), {});
  auto unresolved = install(forge);
  ASSERT_TRUE(unresolved.has_value()) << unresolved.error();
  EXPECT_EQ(record(), R"({"installedLoaderVersion":"1.20.1-47.2.0","loader":"forge","loaderVersion":"47.2.0",)"
                      R"("mcVersion":"1.20.1"})");
}

TEST_F(InstallServer, NoVersionOrLatestMeansTheManifestsLatestRelease) {
  vendors.publish_minecraft({{"1.21.1", std::string(4000, 'a'), 21}, {"1.20.1", std::string(5000, 'v'), 17}}, "1.21.1");
  for (const std::optional<std::string>& version :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("LATEST"),
        std::optional<std::string>("latest")}) {
    auto installed = install(request("vanilla", version));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(installed->mc_version, "1.21.1");
  }
  auto older = install(request("vanilla", " 1.20.1 "));
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_EQ(older->mc_version, "1.20.1");
  EXPECT_TRUE(logged("[Vantrel] Setting up vanilla 1.20.1 (the server's loader or version changed)."));
}

TEST_F(InstallServer, RefusalsComeBeforeAnythingIsTouched) {
  EXPECT_EQ(install(request("Paper")),
            std::unexpected(std::string("This version of Vantrel cannot install Paper servers itself yet.")));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(vendors.http().requests().empty());

  // Without a java part, BuildTools cannot run whatever Java the caller names.
  EXPECT_EQ(install(request("spigot"), "/usr/bin/java"),
            std::unexpected(std::string("This runner can only build a Spigot or Bukkit server when it fetches Java "
                                        "itself.")));

  supervisor::MinecraftVendors unreachable = supervisor::minecraft_vendors();
  unreachable.mojang.address = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  supervisor::set_minecraft_vendors(unreachable);
  auto offline = install(request("vanilla"));
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().ends_with(" could not be reached. Check your internet connection and try again."))
      << offline.error();
}

TEST_F(InstallServer, TheServerJarCanRaiseTheJavaMajor) {
  vendors.publish_minecraft({{"1.21.1", bundler_jar(65), 17}}, "1.21.1");
  protocol::Install provisioned = request("vanilla");
  provisioned.java = protocol::JavaRequest{runtime, std::nullopt};
  auto with_java = install(provisioned);
  ASSERT_TRUE(with_java.has_value()) << with_java.error();
  EXPECT_TRUE(logged("[Vantrel] This server needs Java 21 (Minecraft's listing said 17)."));
  EXPECT_EQ(with_java->java_major, 21);
  EXPECT_EQ(with_java->java_path, (runtime / "java-21/jdk/bin/java").string());

  log.clear();
  auto without_java = install(request("vanilla"), "/opt/own/java");
  ASSERT_TRUE(without_java.has_value()) << without_java.error();
  EXPECT_TRUE(logged("[Vantrel] This server needs Java 21 (Minecraft's listing said 17)."));
  EXPECT_EQ(without_java->java_major, 21);
  EXPECT_EQ(without_java->java_path, "/opt/own/java");
}

TEST_F(InstallServer, ModpackModsAndPluginsComeInTheirPlaces) {
  // A blank modpack is none: the record's modpack keys are emptied.
  fs::create_directories(folder);
  test::write_file(folder / ".vantrel-loader.json",
                   R"({"loader":"vanilla","mcVersion":"1.21.1","modpackProjects":["M"]})");
  protocol::Install blank = request("vanilla");
  blank.modpack = protocol::ModpackRequest{};
  blank.modpack->modpack = "  ";
  ASSERT_TRUE(install(blank).has_value());
  EXPECT_FALSE(logged("[Vantrel] Setting up modpack..."));
  EXPECT_EQ(record(), R"({"loader":"vanilla","mcVersion":"1.21.1","modpackFiles":[],"modpackProjects":[]})");

  // A modpack's loader and versions win over the request's.
  vendors.publish_loader("fabric");
  std::vector<std::string> calls;
  minecraft_modpack::set_prepare_mrpack(
      [&](const fs::path& server, const protocol::ModpackRequest& pack, const LogSink&,
          const CancelCheck&) -> std::expected<minecraft_modpack::PreparedModpack, std::string> {
        calls.push_back("modpack " + pack.modpack + " in " + server.string());
        return minecraft_modpack::PreparedModpack(minecraft_modpack::ModpackLoaderInfo{"fabric", "1.20.1", "0.15.11"},
                                                  IncomingModpack{{"pack.jar"}, {"PACK"}, {"pack.jar"}});
      });
  set_install_minecraft_mods([&](const fs::path& server, std::string_view loader, std::string_view mc,
                                 const protocol::ModsRequest& mods, const IncomingModpack* incoming,
                                 const LogSink& sink, const CancelCheck&) {
    calls.push_back(
        "mods " + mods.projects + " for " + std::string(loader) + " " + std::string(mc) + " after " +
        test::read_file(server / ".vantrel-loader.json") + " with the pack's " +
        (incoming != nullptr && incoming->projects == std::vector<std::string>{"PACK"} ? "projects" : "nothing"));
    sink("mods done");
    return ModsInstallResult{{"sodium"}, {FailedMod{"lithium", "incompatible"}}};
  });
  protocol::Install full = request("paper", "1.21.1");
  full.modpack = protocol::ModpackRequest{};
  full.modpack->modpack = "https://modrinth.com/modpack/example";
  full.mods = protocol::ModsRequest{"sodium,lithium", "", false};
  full.plugins = protocol::PluginsRequest{vendors.url(host::product_api, "/api/minigame/plugins/1/a.jar"),
                                          std::string(host::product_api)};
  log.clear();
  auto installed = install(full);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->loader, "fabric");
  EXPECT_EQ(installed->mc_version, "1.20.1");
  EXPECT_EQ(installed->mods, (ModsInstallResult{{"sodium"}, {FailedMod{"lithium", "incompatible"}}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "modpack https://modrinth.com/modpack/example in " + folder.string());
  EXPECT_EQ(calls[1],
            R"(mods sodium,lithium for fabric 1.20.1 after {"installedLoaderVersion":"0.15.11","loader":"fabric",)"
            R"("loaderVersion":"0.15.11","mcVersion":"1.20.1","modpackFiles":[],"modpackProjects":[]})"
            " with the pack's projects");
  EXPECT_EQ(log.front(), "[Vantrel] Setting up modpack...");
  // The plugins come last; a fabric server takes none, so nothing is logged for them.
  EXPECT_EQ(log.back(), "mods done");
  EXPECT_EQ(test::read_file(folder / "installer-args.txt").find("-loader\n0.15.11\n") != std::string::npos, true);
}

TEST_F(InstallServer, AModpackFailureEndsTheInstall) {
  protocol::Install modpack = request("vanilla");
  modpack.modpack = protocol::ModpackRequest{};
  modpack.modpack->modpack = "pack.mrpack";
  modpack.modpack->cache_dir = folder.parent_path() / "modpacks-cache";
  EXPECT_EQ(install(modpack),
            std::unexpected(std::string("Refusing a modpack file outside the modpack cache: pack.mrpack")));
  EXPECT_FALSE(fs::exists(folder / ".vantrel-loader.json"));
}

// A real pack (a file of the modpack cache, with overrides and a mod it downloads) staged
// by an install that then fails on the way: Mojang's manifest, the loader's own install,
// the mods step. The owner's server keeps its files, the ones it excluded and its world, and
// gets none of the pack's until an install succeeds.
TEST_F(InstallServer, AnInstallThatFailsAfterTheModpackWasStagedLeavesThePackOut) {
  supervisor::MinecraftVendors local = supervisor::minecraft_vendors();
  local.modrinth_api = vendors.url(host::elsewhere, "/v2");  // no lookup may leave this computer
  supervisor::set_minecraft_vendors(local);
  const std::string mod_bytes = test::fabric_mod_jar("packmod");
  const std::string mod_url = vendors.serve(host::elsewhere, "/files/packmod.jar", mod_bytes);
  const fs::path cache = dir / "modpacks-cache";
  fs::create_directories(cache);
  const nlohmann::json files = nlohmann::json::array(
      {{{"path", "mods/packmod.jar"}, {"hashes", {{"sha1", test::sha1_hex(mod_bytes)}}}, {"downloads", {mod_url}}}});
  test::write_file(cache / "pack.mrpack",
                   test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11", files),
                                      {test::ZipEntry::file("overrides/server.properties", "motd=The pack\n"),
                                       test::ZipEntry::file("overrides/whitelist.json", "[]"),
                                       test::ZipEntry::file("overrides/config/pack.toml", "pack = true"),
                                       test::ZipEntry::file("overrides/world/level.dat", "the pack's level")}));
  protocol::Install with_pack = request("vanilla");
  with_pack.modpack = protocol::ModpackRequest{};
  with_pack.modpack->modpack = (cache / "pack.mrpack").string();
  with_pack.modpack->cache_dir = cache;
  with_pack.modpack->overrides_exclusions = "whitelist.json";

  fs::create_directories(folder / "world");
  fs::create_directories(folder / "mods");
  test::write_file(folder / "server.properties", "motd=Mine\n");
  test::write_file(folder / "whitelist.json", R"([{"name":"friend"}])");
  test::write_file(folder / "world/level.dat", "my level");
  test::write_file(folder / "mods/own.jar", "a mod of the owner's");
  const auto before = test::tree_snapshot(folder);
  const std::vector<std::string> pack_paths{"config/pack.toml", "mods/packmod.jar",
                                            std::string(minecraft_modpack::kModpackStagingFolder)};

  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool loader_installed;  // its files (not the user's) stay, as after any failed install
  };
  const std::vector<Case> cases{
      {"Mojang's manifest",
       [&] {
         vendors.http().route("/mc/game/version_manifest.json",
                              [](const FixtureRequest&) { return FixtureReply::text(404, "gone"); });
       },
       false},
      {"the loader's install",
       [&] {
         vendors.publish_minecraft({{"1.20.1", std::string(5000, 'v'), 17}}, "1.20.1");
       },
       false},
      {"the mods step",
       [&] {
         vendors.publish_loader("fabric");
         with_pack.mods = protocol::ModsRequest{"sodium", "", false};
         set_install_minecraft_mods([](const fs::path&, std::string_view, std::string_view,
                                       const protocol::ModsRequest&, const IncomingModpack*, const LogSink&,
                                       const CancelCheck&) -> std::expected<ModsInstallResult, std::string> {
           return std::unexpected(std::string("The mod install was cancelled."));
         });
       },
       true},
  };
  std::size_t downloads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    log.clear();
    ASSERT_FALSE(install(with_pack).has_value());
    EXPECT_GT(vendors.requests_to("/files/packmod.jar"), downloads);  // the pack was staged
    downloads = vendors.requests_to("/files/packmod.jar");
    const auto after = test::tree_snapshot(folder);
    if (!c.loader_installed) {
      EXPECT_EQ(after, before);
    }
    for (const auto& [path, entry] : before) EXPECT_EQ(after.contains(path) ? after.at(path) : "", entry) << path;
    for (const std::string& path : pack_paths) EXPECT_FALSE(fs::exists(folder / path)) << path;
  }

  set_install_minecraft_mods({});
  with_pack.mods.reset();
  log.clear();
  auto installed = install(with_pack);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->loader, "fabric");
  EXPECT_EQ(test::read_file(folder / "config/pack.toml"), "pack = true");
  EXPECT_EQ(test::read_file(folder / "mods/packmod.jar"), mod_bytes);
  EXPECT_EQ(test::read_file(folder / "server.properties"), "motd=The pack\nlevel-name=world\n");
  EXPECT_EQ(test::read_file(folder / "whitelist.json"), R"([{"name":"friend"}])");
  EXPECT_EQ(test::read_file(folder / "world/level.dat"), "my level");
  EXPECT_EQ(test::read_file(folder / "mods/own.jar"), "a mod of the owner's");
  EXPECT_FALSE(fs::exists(folder / minecraft_modpack::kModpackStagingFolder));
  EXPECT_NE(record().find(R"("modpackFiles":["packmod.jar"])"), std::string::npos) << record();
  // The pack goes in after the loader's own install, and the loader record keeps its keys.
  EXPECT_NE(record().find(R"("loader":"fabric")"), std::string::npos) << record();
}

TEST_F(InstallServer, PaperPluginsAreInstalledLast) {
  const std::string jar = "paper jar";
  const std::string url = vendors.publish_paper_jar("/v1/objects/130/paper-1.21.1-130.jar", jar);
  vendors.publish_paper_builds("1.21.1", R"([{"id":130,"channel":"STABLE","downloads":{"server:default":{"url":")" +
                                             url + R"(","checksums":{"sha256":")" + test::sha256_hex(jar) +
                                             R"("}}}}])");
  vendors.http().route("/api/minigame/plugins/1/a.jar",
                       [](const FixtureRequest&) { return FixtureReply::text(200, "plugin"); });
  set_install_minecraft_mods([](const fs::path&, std::string_view, std::string_view, const protocol::ModsRequest&,
                                const IncomingModpack*, const LogSink& sink, const CancelCheck&) {
    sink("mods done");
    return ModsInstallResult{};
  });
  protocol::Install paper = request("paper");
  paper.mods = protocol::ModsRequest{};
  paper.plugins = protocol::PluginsRequest{vendors.url(host::product_api, "/api/minigame/plugins/1/a.jar"),
                                           std::string(host::product_api)};
  ASSERT_TRUE(install(paper).has_value());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"mods done", "[Vantrel] Installing minigame plugins...",
                                      "[Vantrel] Installed 1 minigame plugin(s): a.jar"}));
  EXPECT_EQ(test::read_file(folder / "plugins/a.jar"), "plugin");
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
