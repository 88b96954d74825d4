#include "game/minecraft/install/server_installers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "supervisor/minecraft_fetch/spigot_buildtools.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;
using test::FixtureReply;
using test::FixtureRequest;
namespace host = test::vendor_host;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = test::read_file(file);
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

class ServerInstallers : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir dir;
  fs::path folder = dir / "server";
  // Stands in for java: notes its arguments, then runs the real one.
  fs::path java = dir / "java-wrapper";
  fs::path java_args_file = dir / "java-args.txt";
  std::vector<std::string> log;
  std::atomic<bool> cancelled{false};
  test::PublishedVersion version{"1.21.1", std::string(300000, 's') + "minecraft server 1.21.1"};

  ServerInstallers() {
    fs::create_directories(folder);
    test::write_file(java, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + java_args_file.string() + "'\nexec java \"$@\"\n");
    fs::permissions(java, static_cast<fs::perms>(0755));
    vendors.publish_minecraft({version}, "1.21.1");
  }

  core::minecraft::ServerJarDownload mojang(const test::PublishedVersion& v, bool checksum = true) {
    core::minecraft::ServerJarDownload download;
    download.url = vendors.url(host::mojang_data, test::MinecraftVendorsFixture::server_jar_path(v));
    download.kind = "vanilla";
    download.minecraft_version = v.id;
    if (checksum) {
      std::string sha1 = test::sha1_hex(v.server_jar);
      if (v.upper_case_sha1) std::transform(sha1.begin(), sha1.end(), sha1.begin(), ::toupper);
      download.checksum = core::minecraft::Sha1{sha1};
    }
    download.size = v.server_jar.size();
    download.java_major = 21;
    return download;
  }

  ServerInstallInputs inputs(std::string loader, std::optional<std::string> loader_version = std::nullopt) {
    ServerInstallInputs in;
    in.server_folder = folder;
    in.loader = std::move(loader);
    in.mc_version = "1.21.1";
    in.mojang = mojang(version);
    in.loader_version = std::move(loader_version);
    in.java_path = java.string();
    in.memory_mb = 4096;
    in.log = [this](std::string_view line) { log.emplace_back(line); };
    in.cancel = [this] { return cancelled.load(); };
    return in;
  }

  [[nodiscard]] bool logged(std::string_view line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

// Vanilla

TEST_F(ServerInstallers, VanillaDownloadsMojangsJarOnceAndChecksWhatIsThere) {
  const std::string jar_path = test::MinecraftVendorsFixture::server_jar_path(version);
  auto first = install_vanilla_server(inputs("vanilla"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->jar_path, folder / "server.jar");
  EXPECT_EQ(first->java_args, std::nullopt);
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] Downloading Minecraft 1.21.1 server.jar..."});
  EXPECT_EQ(test::sha1_hex(test::read_file(folder / "server.jar")), test::sha1_hex(version.server_jar));

  log.clear();
  ServerInstallInputs upper = inputs("vanilla");
  test::PublishedVersion listed_upper = version;
  listed_upper.upper_case_sha1 = true;
  upper.mojang = mojang(listed_upper);
  ASSERT_TRUE(install_vanilla_server(inputs("vanilla")).has_value());
  ASSERT_TRUE(install_vanilla_server(upper).has_value());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(vendors.requests_to(jar_path), 1u);

  test::write_file(folder / "server.jar", "tampered");
  ASSERT_TRUE(install_vanilla_server(inputs("vanilla")).has_value());
  EXPECT_EQ(log,
            (std::vector<std::string>{"[Vantrel] The server.jar on disk did not match Mojang's; downloading it again.",
                                      "[Vantrel] Downloading Minecraft 1.21.1 server.jar..."}));
  EXPECT_EQ(test::read_file(folder / "server.jar"), version.server_jar);

  // Without a listed digest, whatever jar is there stays.
  log.clear();
  test::write_file(folder / "server.jar", "the user's own jar");
  ServerInstallInputs unchecked = inputs("vanilla");
  unchecked.mojang = mojang(version, false);
  ASSERT_TRUE(install_vanilla_server(unchecked).has_value());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(test::read_file(folder / "server.jar"), "the user's own jar");
}

// Paper

std::string paper_build_json(int id, const std::string& url, const std::string& sha256) {
  return "{\"id\":" + std::to_string(id) +
         ",\"channel\":\"STABLE\",\"downloads\":{\"server:default\":{\"name\":\"x\"," + "\"checksums\":{\"sha256\":\"" +
         sha256 + "\"},\"size\":1,\"url\":\"" + url + "\"}}}";
}

std::string paper_jar(bool retired_source) {
  test::TempDir scratch;
  std::vector<test::ZipEntry> entries{test::ZipEntry::file("io/papermc/paperclip/Main.class", "\xCA\xFE")};
  if (retired_source) {
    entries.push_back(test::ZipEntry::file(
        "patch.json",
        R"({"sourceUrl":"https://s3.amazonaws.com/Minecraft.Download/versions/1.21.1/minecraft_server.1.21.1.jar"})"));
  }
  test::write_zip(scratch / "paper.jar", entries);
  return test::read_file(scratch / "paper.jar");
}

TEST_F(ServerInstallers, PaperKeepsItsJarAndReplacesOlderBuildsOnlyOnceANewerOneIsIn) {
  const std::string jar130 = paper_jar(true);
  const std::string url130 = vendors.publish_paper_jar("/v1/objects/130/paper-1.21.1-130.jar", jar130);
  vendors.publish_paper_builds("1.21.1", "[" + paper_build_json(130, url130, test::sha256_hex(jar130)) + "]");
  test::write_file(folder / "paper-1.21.1-129.jar", "older build");
  test::write_file(folder / "paper.yml", "settings");

  auto first = install_paper_server(inputs("paper"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->jar_path, folder / "paper-1.21.1-130.jar");
  EXPECT_EQ(log, std::vector<std::string>{"[Vantrel] Downloading Paper for Minecraft 1.21.1..."});
  EXPECT_EQ(test::read_file(folder / "paper-1.21.1-130.jar"), jar130);
  EXPECT_FALSE(fs::exists(folder / "paper-1.21.1-129.jar"));
  EXPECT_TRUE(fs::exists(folder / "paper.yml"));
  EXPECT_EQ(test::read_file(folder / "cache/mojang_1.21.1.jar"), version.server_jar);

  // A second start downloads and removes nothing, but the cache is still prepared.
  log.clear();
  test::write_file(folder / "paper-1.21.1-128.jar", "placed by hand");
  fs::remove_all(folder / "cache");
  ASSERT_TRUE(install_paper_server(inputs("paper")).has_value());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(vendors.requests_to("/v1/objects/130/paper-1.21.1-130.jar"), 1u);
  EXPECT_TRUE(fs::exists(folder / "paper-1.21.1-128.jar"));
  EXPECT_TRUE(fs::exists(folder / "cache/mojang_1.21.1.jar"));
}

TEST_F(ServerInstallers, PaperNamesAJarWithoutAJarAddressAndRefusesADamagedOne) {
  const std::string jar = paper_jar(false);
  const std::string url = vendors.publish_paper_jar("/v1/objects/131/download", jar);
  vendors.publish_paper_builds("1.21.1", "[" + paper_build_json(131, url, test::sha256_hex(jar)) + "]");
  auto named = install_paper_server(inputs("paper"));
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->jar_path, folder / "paper-1.21.1.jar");
  EXPECT_FALSE(fs::exists(folder / "cache"));

  fs::remove(folder / "paper-1.21.1.jar");
  test::write_file(folder / "paper-1.21.1-129.jar", "older build");
  vendors.publish_paper_builds("1.21.1", "[" + paper_build_json(131, url, std::string(64, 'a')) + "]");
  auto damaged = install_paper_server(inputs("paper"));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(), "The file downloaded from " + std::string(host::paper_data) + ":" +
                                 std::to_string(vendors.http().port()) +
                                 " kept arriving damaged (checksum mismatch). Try again -- files already downloaded "
                                 "are kept.");
  EXPECT_TRUE(fs::exists(folder / "paper-1.21.1-129.jar"));
}

// Spigot and Bukkit

TEST_F(ServerInstallers, BuildToolsServersUseABuiltJarOrNeedJavaFetchedHere) {
  test::write_file(folder / "spigot_server-1.21.1.jar", "built before");
  auto kept = install_buildtools_server(inputs("spigot"));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->jar_path, folder / "spigot_server-1.21.1.jar");

  EXPECT_EQ(install_buildtools_server(inputs("bukkit")),
            std::unexpected(std::string("This runner can only build a Spigot or Bukkit server when it fetches Java "
                                        "itself.")));
}

TEST_F(ServerInstallers, BukkitIsBuiltWithBuildToolsInTheRuntimeFoldersCache) {
  // A JDK under the runtime folder (this computer's 17), and BuildTools (a stand-in) on
  // its build server.
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime / "java-17-jdk");
  char* real_java = ::realpath("/usr/bin/java", nullptr);
  ASSERT_NE(real_java, nullptr);
  fs::create_directory_symlink(fs::path(real_java).parent_path().parent_path(), runtime / "java-17-jdk/jdk");
  std::free(real_java);
  const fs::path classes = dir / "buildtools-classes";
  fs::create_directories(classes);
  const std::string compile = "javac -d '" + classes.string() + "' '" + std::string(VANTREL_SOURCE_ROOT) +
                              "/vantrel-supervisor/tests/data/buildtools/FakeBuildTools.java' && jar cfe '" +
                              (dir / "BuildTools.jar").string() + "' FakeBuildTools -C '" + classes.string() + "' .";
  ASSERT_EQ(std::system(compile.c_str()), 0);
  const std::string buildtools_path = "/jenkins/job/BuildTools/lastSuccessfulBuild/artifact/target/BuildTools.jar";
  const std::string buildtools = test::read_file(dir / "BuildTools.jar");
  vendors.http().route(buildtools_path, [buildtools](const FixtureRequest& r) {
    return test::ranged_reply(test::FixtureBody::text(buildtools), r);
  });
  supervisor::set_spigot_sources({vendors.url(host::elsewhere, ""), vendors.url(host::elsewhere, buildtools_path)});

  ServerInstallInputs in = inputs("bukkit");
  in.mojang.java_major = 17;
  in.java = protocol::JavaRequest{runtime, std::nullopt};
  auto built = install_buildtools_server(in);
  supervisor::set_spigot_sources({});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->jar_path, folder / "craftbukkit_server-1.21.1.jar");
  EXPECT_EQ(test::read_file(folder / "craftbukkit_server-1.21.1.jar"), "server jar craftbukkit-1.21.1.jar");
  EXPECT_TRUE(fs::exists(runtime / "buildtools-cache/craftbukkit-1.21.1.jar"));
}

// Fabric and Quilt

TEST_F(ServerInstallers, FabricRunsItsInstallerWithTheLoaderVersionAndKeepsTheLaunchJar) {
  vendors.publish_loader("fabric");
  auto installed = install_fabric_quilt_server(inputs("fabric", "0.16.5"));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->jar_path, folder / "fabric-server-launch.jar");
  EXPECT_EQ(lines_of(java_args_file),
            (std::vector<std::string>{"-jar", (folder / "_fabric-installer.jar").string(), "server", "-mcversion",
                                      "1.21.1", "-loader", "0.16.5", "-dir", folder.string(), "-downloadMinecraft"}));
  EXPECT_FALSE(fs::exists(folder / "_fabric-installer.jar"));
  EXPECT_TRUE(logged("[Vantrel] Installing fabric for Minecraft 1.21.1..."));
  EXPECT_TRUE(logged("Installing fabric"));
  EXPECT_TRUE(fs::exists(folder / "libraries/net/fabricmc/fabric-loader/0.16.5"));

  // Both jars there: nothing is fetched or run.
  fs::remove(java_args_file);
  ASSERT_TRUE(install_fabric_quilt_server(inputs("fabric", "0.16.5")).has_value());
  EXPECT_EQ(vendors.requests_to("/v2/versions/installer"), 1u);
  EXPECT_FALSE(fs::exists(java_args_file));

  // A launch jar without the server jar is installed again.
  fs::remove(folder / "server.jar");
  ASSERT_TRUE(install_fabric_quilt_server(inputs("fabric")).has_value());
  EXPECT_EQ(vendors.requests_to("/v2/versions/installer"), 2u);
  EXPECT_TRUE(fs::exists(folder / "server.jar"));
}

TEST_F(ServerInstallers, FabricFailuresRemoveTheInstallerAndNameWhatIsMissing) {
  vendors.publish_loader("fabric");
  test::write_file(folder / "installer-mode.txt", "print 2\nexit 3\n");
  auto failed = install_fabric_quilt_server(inputs("fabric"));
  EXPECT_EQ(failed, std::unexpected(std::string("The loader installer failed (exit code 3).\nInstaller output:\n"
                                                "installer line 1\ninstaller line 2")));
  EXPECT_FALSE(fs::exists(folder / "_fabric-installer.jar"));

  test::write_file(folder / "installer-mode.txt", "no-server-jar\n");
  auto incomplete = install_fabric_quilt_server(inputs("fabric"));
  EXPECT_EQ(incomplete, std::unexpected(std::string("The fabric installer did not produce a working server (missing "
                                                    "server.jar).\nInstaller output:\nInstalling fabric")));
  EXPECT_FALSE(fs::exists(folder / "_fabric-installer.jar"));
}

TEST_F(ServerInstallers, QuiltGetsItsQuotedFolderAndNeedsMappings) {
  vendors.publish_loader("quilt");
  auto installed = install_fabric_quilt_server(inputs("quilt", "0.26.4"));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->jar_path, folder / "quilt-server-launch.jar");
  EXPECT_EQ(lines_of(folder / "installer-args.txt"),
            (std::vector<std::string>{"install", "server", "1.21.1", "--install-dir=\"" + folder.string() + "\"",
                                      "--download-server"}));

  const std::string unsupported =
      "Quilt does not yet support Minecraft 1.21.1 (no mappings published). Use the Fabric loader instead, or pick an "
      "older Minecraft version.";
  fs::remove(folder / "quilt-server-launch.jar");
  vendors.http().route("/v3/versions/intermediary/1.21.1",
                       [](const FixtureRequest&) { return FixtureReply::text(200, "[]"); });
  EXPECT_EQ(install_fabric_quilt_server(inputs("quilt")), std::unexpected(unsupported));
  vendors.http().route("/v3/versions/intermediary/1.21.1",
                       [](const FixtureRequest&) { return FixtureReply::text(500, "down"); });
  EXPECT_EQ(install_fabric_quilt_server(inputs("quilt")), std::unexpected(unsupported));
  EXPECT_EQ(vendors.requests_to("/v3/versions/installer"), 1u);
}

// Forge and NeoForge

TEST_F(ServerInstallers, ForgeInstallsTheNewestBuildAndLaunchesThroughItsArgumentFiles) {
  vendors.publish_loader("forge", {"1.20.1-47.1.0", "1.20.1-47.2.0", "1.21.1-52.0.1"});
  ServerInstallInputs in = inputs("forge");
  in.mc_version = "1.20.1";
  auto installed = install_forge_server(in);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->jar_path, folder / "server.jar");
  EXPECT_EQ(installed->java_args,
            (std::vector<std::string>{"@user_jvm_args.txt",
                                      "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"}));
  EXPECT_EQ(test::read_file(folder / "user_jvm_args.txt"), "-Xmx4096M\n-Xms4096M\n");
  EXPECT_EQ(lines_of(folder / "installer-args.txt"), std::vector<std::string>{"--installServer"});
  EXPECT_TRUE(logged("[Vantrel] Installing forge 1.20.1-47.2.0 for Minecraft 1.20.1..."));
  EXPECT_FALSE(fs::exists(folder / "_forge-installer.jar"));
}

TEST_F(ServerInstallers, AnInstalledNeoForgeIsKeptButItsMemoryRewritten) {
  fs::create_directories(folder / "libraries/net/neoforged/neoforge/21.1.1");
  test::write_file(folder / "libraries/net/neoforged/neoforge/21.1.1/unix_args.txt", "");
  test::write_file(folder / "run.sh",
                   "java @user_jvm_args.txt @libraries/net/neoforged/neoforge/21.1.1/unix_args.txt\n");
  test::write_file(folder / "user_jvm_args.txt", "-Xmx1024M\n-Xms1024M\n");
  auto kept = install_forge_server(inputs("neoforge"));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->java_args,
            (std::vector<std::string>{"@user_jvm_args.txt", "@libraries/net/neoforged/neoforge/21.1.1/unix_args.txt"}));
  EXPECT_EQ(test::read_file(folder / "user_jvm_args.txt"), "-Xmx4096M\n-Xms4096M\n");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(vendors.http().requests().size(), 0u);
}

TEST_F(ServerInstallers, OlderForgeLaunchesItsUniversalJar) {
  test::write_file(folder / "forge-1.12.2-14.23.5.2860.jar", "x");
  test::write_file(folder / "forge-1.12.2-14.23.5.2860-universal.jar", "x");
  test::write_file(folder / "forge-1.12.2-14.23.5.2860-installer.jar", "x");
  ServerInstallInputs in = inputs("forge");
  in.mc_version = "1.12.2";
  EXPECT_EQ(install_forge_server(in), (InstalledJar{folder / "forge-1.12.2-14.23.5.2860-universal.jar", std::nullopt}));
  EXPECT_EQ(find_forge_server_jar(folder), folder / "forge-1.12.2-14.23.5.2860-universal.jar");
  fs::remove(folder / "forge-1.12.2-14.23.5.2860-universal.jar");
  test::write_file(folder / "forge-1.12.2-14.23.5.2859.jar", "x");
  EXPECT_EQ(find_forge_server_jar(folder), folder / "forge-1.12.2-14.23.5.2860.jar");
  EXPECT_EQ(vendors.http().requests().size(), 0u);
}

TEST_F(ServerInstallers, AnInstallWithoutLaunchFilesIsAFailure) {
  vendors.publish_loader("forge", {"1.21.1-52.0.1"});
  vendors.publish_loader("neoforge", {"21.1.1"});
  test::write_file(folder / "installer-mode.txt", "no-files\n");
  EXPECT_EQ(install_forge_server(inputs("forge")),
            std::unexpected(std::string("The Forge launch jar was not found after installation.")));
  EXPECT_EQ(install_forge_server(inputs("neoforge")),
            std::unexpected(std::string("The NeoForge launch argfile was not found after installation.")));
  EXPECT_TRUE(logged("[Vantrel] Installing neoforge 21.1.1 for Minecraft 1.21.1..."));
}

// Installer digests and hosts

TEST_F(ServerInstallers, AnInstallerThatDoesNotMatchItsPublishedDigestIsNeverRun) {
  vendors.publish_maven_metadata("forge", {"1.21.1-52.0.1"});
  const std::string path = "/net/minecraftforge/forge/1.21.1-52.0.1/forge-1.21.1-52.0.1-installer.jar";
  const std::string jar = test::MinecraftVendorsFixture::installer_jar("forge 1.21.1-52.0.1");
  vendors.publish_installer(host::forge, path, jar, {false, false});
  vendors.http().route(path + ".sha256", [](const FixtureRequest&) {
    // Formatted: GCC 12 warns of an out-of-bounds copy, which cannot happen, where an
    // optimised build inlines a "+" of a temporary string.
    return FixtureReply::text(200, fmt::format("{}  forge-1.21.1-52.0.1-installer.jar\n", std::string(64, 'b')));
  });
  auto refused = install_forge_server(inputs("forge"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("kept arriving damaged (checksum mismatch)"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(java_args_file));
  EXPECT_FALSE(fs::exists(folder / "_forge-installer.jar"));
  EXPECT_EQ(vendors.requests_to(path + ".sha1"), 0u);

  // A ".sha1" alone is used.
  vendors.http().route(path + ".sha256", [](const FixtureRequest&) { return FixtureReply::text(404, "none"); });
  vendors.http().route(path + ".sha1",
                       [jar](const FixtureRequest&) { return FixtureReply::text(200, test::sha1_hex(jar)); });
  auto installed = install_forge_server(inputs("forge"));
  ASSERT_TRUE(installed.has_value()) << installed.error();

  // A digest file that holds no digest stops the install.
  fs::remove(folder / "run.sh");
  fs::remove(folder / "run.bat");
  vendors.http().route(path + ".sha1", [](const FixtureRequest&) { return FixtureReply::text(200, "<html>"); });
  EXPECT_EQ(install_forge_server(inputs("forge")),
            std::unexpected(std::string("The checksum published for the forge installer cannot be read.")));
}

TEST_F(ServerInstallers, InstallersComeOnlyFromTheVendorsHosts) {
  // An index naming another host: nothing is fetched from it.
  const std::string elsewhere = vendors.url(host::elsewhere, "/fabric-installer.jar");
  vendors.publish_installer_index("fabric", elsewhere);
  EXPECT_EQ(install_fabric_quilt_server(inputs("fabric")),
            std::unexpected("The fabric installer index names an installer on a server Vantrel does not trust: " +
                            std::string(host::elsewhere) + ":" + std::to_string(vendors.http().port())));
  EXPECT_EQ(vendors.requests_to("/fabric-installer.jar"), 0u);
  EXPECT_EQ(vendors.requests_to("/fabric-installer.jar.sha256"), 0u);

  // No digest published: the installer comes over https from the vendor's hosts only.
  const std::string path = "/net/fabricmc/fabric-installer/1.0.1/fabric-installer-1.0.1.jar";
  vendors.publish_installer_index(
      "fabric", vendors.publish_installer(host::fabric_maven, path,
                                          test::MinecraftVendorsFixture::installer_jar("fabric"), {false, false}));
  auto installed = install_fabric_quilt_server(inputs("fabric"));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(vendors.requests_to(path + ".sha256"), 1u);
  EXPECT_EQ(vendors.requests_to(path + ".sha1"), 1u);

  fs::remove(folder / "fabric-server-launch.jar");
  vendors.http().route(path, [this](const FixtureRequest&) {
    return FixtureReply::redirect(302, vendors.url(host::elsewhere, "/fabric-installer.jar"));
  });
  auto redirected = install_fabric_quilt_server(inputs("fabric"));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error(), std::string(host::fabric_maven) + ":" + std::to_string(vendors.http().port()) +
                                    " could not be reached. Check your internet connection and try again.");
  EXPECT_EQ(vendors.requests_to("/fabric-installer.jar"), 0u);
  EXPECT_FALSE(fs::exists(folder / "_fabric-installer.jar"));
}

TEST(PutInPlaceError, NamesTheFlavourAndTheCause) {
  EXPECT_EQ(put_in_place_error("craftbukkit", "No space left on device"),
            "The craftbukkit server could not be put in place: No space left on device");
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
