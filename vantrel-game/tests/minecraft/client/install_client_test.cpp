#include "game/minecraft/client/install_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/installed_version.hpp"
#include "support/client_vendors.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::PublishedSha1;

struct InstallRun {
  std::expected<InstalledVersion, std::string> installed = std::unexpected(std::string());
  std::string out;  // standard output, with the progress flag on
  std::string err;

  // The stages of the progress objects in order, repeats of one stage in a row counted once.
  [[nodiscard]] std::vector<std::string> stages() const {
    std::vector<std::string> names;
    std::size_t from = 0;
    while (from < out.size()) {
      const std::size_t end = out.find('\n', from);
      const std::string stage = core::json::parse_value(out.substr(from, end - from))->at("progress").at("stage");
      if (names.empty() || names.back() != stage) names.push_back(stage);
      from = end + 1;
    }
    return names;
  }
  [[nodiscard]] bool said(std::string_view line) const {
    return err.find(std::string(line) + "\n") != std::string::npos;
  }
};

class InstallClient : public ::testing::Test {
 protected:
  test::ClientVendors client;
  test::TempDir base;
  test::TempDir runtime;

  ClientInstallOptions options(std::string version, std::string loader, std::optional<std::string> build = std::nullopt,
                               bool with_runtime = true) {
    return client.options(base.path(), std::move(version), std::move(loader), std::move(build),
                          with_runtime ? std::optional<fs::path>(runtime.path()) : std::nullopt);
  }

  InstallRun install(const ClientInstallOptions& options) {
    InstallRun run;
    set_install_progress_enabled(true);
    ::testing::internal::CaptureStdout();
    run.err = test::capture_stderr([&] { run.installed = install_client_version(options, standard_error_progress()); });
    run.out = ::testing::internal::GetCapturedStdout();
    set_install_progress_enabled(false);
    return run;
  }

  std::size_t fabric_profile_requests() { return client.requests_to("/fabric/v0/versions/loader/0.15.11.json"); }
};

TEST_F(InstallClient, InstallsFabricStepByStep) {
  const InstallRun run = install(options("1.20.1", "fabric", "0.15.11"));
  ASSERT_TRUE(run.installed.has_value()) << run.installed.error() << "\n" << run.err;
  EXPECT_EQ(run.stages(), (std::vector<std::string>{"version-info", "loader-resolved", "checking-java", "java-resolved",
                                                    "client-jar", "libraries", "assets", "log-config"}));
  EXPECT_NE(run.out.find("{\"progress\":{\"loaderVersionId\":\"0.15.11\",\"stage\":\"loader-resolved\"}}\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("{\"progress\":{\"javaMajor\":17,\"stage\":\"java-resolved\"}}\n"), std::string::npos);
  EXPECT_TRUE(run.err.starts_with("Installing Minecraft 1.20.1-0.15.11...\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("Minecraft 1.20.1-0.15.11 is installed.\n")) << run.err;

  const InstalledVersion& installed = *run.installed;
  EXPECT_EQ(installed.versionId, "1.20.1-0.15.11");
  EXPECT_EQ(installed.loaderVersion, "0.15.11");
  EXPECT_EQ(installed.javaPath, fs::path("/usr/bin/java"));
  EXPECT_EQ(installed.info.id, "1.20.1-0.15.11");
  EXPECT_EQ(installed.info.mainClass, "net.fabricmc.loader.impl.launch.knot.KnotClient");
  auto stored = parse_version_info(test::read_file(base / "versions/1.20.1-0.15.11/1.20.1-0.15.11.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, installed.info);
  EXPECT_TRUE(fs::exists(base / "versions/1.20.1/1.20.1.json"));
  EXPECT_EQ(test::read_file(base / "versions/1.20.1/1.20.1.jar"), "client jar 1.20.1");
  EXPECT_EQ(test::read_file(base / "libraries/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar"),
            "fabric loader 0.15.11");
  EXPECT_EQ(test::read_file(base / "libraries/org/ow2/asm/asm/9.6/asm-9.6.jar"), "asm 9.6");
  EXPECT_TRUE(fs::exists(base / "assets/indexes/5.json"));
  EXPECT_EQ(test::read_file(base / "log-configs/client-1.12.xml"), "<Configuration/>");
  EXPECT_EQ(fabric_profile_requests(), 1u);

  // Again: the stored file is reused, so the profile is not fetched.
  ASSERT_TRUE(install(options("1.20.1", "fabric", "0.15.11")).installed.has_value());
  EXPECT_EQ(fabric_profile_requests(), 1u);

  // A deleted vanilla record comes back beside the reused loader version.
  fs::remove(base / "versions/1.20.1/1.20.1.json");
  ASSERT_TRUE(install(options("1.20.1", "fabric", "0.15.11")).installed.has_value());
  EXPECT_TRUE(fs::exists(base / "versions/1.20.1/1.20.1.json"));
  EXPECT_EQ(fabric_profile_requests(), 1u);
}

TEST_F(InstallClient, WithoutARuntimeFolderNoJavaIsResolved) {
  const InstallRun run = install(options("1.20.1", "vanilla", std::nullopt, false));
  ASSERT_TRUE(run.installed.has_value()) << run.installed.error();
  EXPECT_EQ(run.stages(), (std::vector<std::string>{"version-info", "loader-resolved", "client-jar", "libraries",
                                                    "assets", "log-config"}));
  EXPECT_NE(run.out.find("{\"progress\":{\"loaderVersionId\":null,\"stage\":\"loader-resolved\"}}\n"),
            std::string::npos);
  EXPECT_EQ(run.installed->javaPath, std::nullopt);
  EXPECT_EQ(run.installed->loaderVersion, std::nullopt);
  EXPECT_EQ(run.installed->versionId, "1.20.1");
}

TEST_F(InstallClient, TheFirstStableBuildWithoutARequest) {
  const InstallRun run = install(options("1.20.1", "fabric", std::nullopt, false));
  ASSERT_TRUE(run.installed.has_value()) << run.installed.error();
  EXPECT_EQ(run.installed->versionId, "1.20.1-0.15.11");
}

TEST_F(InstallClient, RefusesWhatCannotBeInstalled) {
  struct Case {
    std::string label;
    std::string version;
    std::string loader;
    std::function<void()> publish;
    std::string error;
  };
  const std::string record_url = client.publish_vanilla(client.vanilla_record());
  Value without_client = client.vanilla_record();
  without_client["downloads"].erase("client");
  const std::vector<Case> cases{
      {"unknown version", "9.9", "vanilla", [] {}, "Unknown Minecraft version: 9.9"},
      {"loader names are exact", "1.20.1", "Fabric", [] {}, "This launcher cannot install Fabric yet."},
      {"no address", "1.20.1", "vanilla",
       [&] {
         client.publish_manifest({{"1.20.1", ""}});
       },
       "The version has no address."},
      {"the first entry decides", "1.20.1", "vanilla",
       [&] {
         client.publish_manifest({{"1.20.1", ""}, {"1.20.1", record_url}});
       },
       "The version has no address."},
      {"no client download", "1.20.1", "vanilla",
       [&] {
         client.publish_manifest({{"1.20.1", record_url}});
         client.publish_vanilla(without_client);
       },
       "No client download for 1.20.1"},
      {"a build that names another folder", "1.20.1", "fabric",
       [&] {
         client.publish_vanilla(client.vanilla_record());
         Value entry = {{"id", "1.20.1"}, {"loaders", {{{"id", "../x"}, {"url", "https://x.test/"}}}}};
         client.publish_loader_manifest("fabric", Value{{"gameVersions", Value::array({entry})}});
       },
       "The version id 1.20.1-../x cannot be used as a folder name."},
  };
  for (const Case& c : cases) {
    c.publish();
    test::TempDir fresh;
    const InstallRun run = [&] {
      InstallRun r;
      r.err = test::capture_stderr([&] {
        r.installed =
            install_client_version(client.options(fresh.path(), c.version, c.loader), [](std::string_view) {});
      });
      return r;
    }();
    ASSERT_FALSE(run.installed.has_value()) << c.label;
    EXPECT_EQ(run.installed.error(), c.error) << c.label;
    if (c.label != "no client download") {
      EXPECT_FALSE(fs::exists(fresh / "versions")) << c.label;
    }
  }
}

TEST_F(InstallClient, AStoredFileWithEveryCopyOfALibraryOffTheClasspathIsRebuilt) {
  Value broken = client.vanilla_record();
  broken["libraries"] = {{{"name", "org.ow2.asm:asm:9.5"}, {"include_in_classpath", false}},
                         {{"name", "org.ow2.asm:asm:9.6"}, {"include_in_classpath", false}}};
  auto record = core::minecraft::version_info_from_value(broken);
  ASSERT_TRUE(record.has_value());
  save_version_info(base.path(), "1.20.1", *record);
  ASSERT_TRUE(install(options("1.20.1", "vanilla", std::nullopt, false)).installed.has_value());
  auto stored = parse_version_info(test::read_file(base / "versions/1.20.1/1.20.1.json"));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->libraries.size(), 2u);
  EXPECT_TRUE(stored->libraries[0].include_in_classpath);

  // An intact stored file is used as it is, even with another id inside.
  auto kept = *stored;
  kept.id = "renamed";
  save_version_info(base.path(), "1.20.1", kept);
  const InstallRun again = install(options("1.20.1", "vanilla", std::nullopt, false));
  ASSERT_TRUE(again.installed.has_value());
  EXPECT_EQ(again.installed->info.id, "renamed");
}

TEST_F(InstallClient, AReinstallReplacesEveryFileThatIsNotWhatTheMetadataSays) {
  client.publish_modern_version("1.20.4");
  client.publish_legacy_version("1.12.2", "1.12", test::AssetLayout::objects);
  const test::PublishedAsset& sound = test::ClientVendors::assets()[1];
  struct Case {
    std::string version;
    std::string file;   // under the base folder
    std::string bytes;  // as published
  };
  const std::vector<Case> cases{
      {"1.20.1", "libraries/org/ow2/asm/asm/9.5/asm-9.5.jar", "asm 9.5"},
      {"1.20.4", "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar", "lwjgl natives 3.3.1"},
      {"1.20.1", "versions/1.20.1/1.20.1.jar", "client jar 1.20.1"},
      {"1.20.1", "assets/objects/" + sound.hash.substr(0, 2) + "/" + sound.hash, sound.bytes},
      {"1.12.2", "versions/1.12.2/1.12.2.jar", "client jar 1.12.2"},
      {"1.12.2", "libraries/org/lwjgl/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(install(options(c.version, "vanilla", std::nullopt, false)).installed.has_value()) << c.file;
    const std::string published = c.bytes.empty() ? test::read_file(base / c.file) : c.bytes;
    ASSERT_EQ(test::read_file(base / c.file), published) << c.file;
    // Damaged to another size, then to the same size with other bytes.
    for (const std::string& damaged : {published + " and more", std::string(published.size(), '#')}) {
      test::write_file(base / c.file, damaged);
      const InstallRun again = install(options(c.version, "vanilla", std::nullopt, false));
      ASSERT_TRUE(again.installed.has_value()) << c.file << ": " << again.installed.error();
      EXPECT_EQ(test::read_file(base / c.file), published) << c.file << " stayed " << damaged;
    }
  }
}

class InstallForge : public InstallClient {
 protected:
  const std::string extract =
      "libraries/vantrel/forge-installer-extracts/forge/1.20.1-47.2.0/"
      "forge-1.20.1-47.2.0-client.lzma";
  const std::string made = "libraries/com/example/made/1.0/made-1.0.txt";

  InstallForge() { client.publish_forge_versions({"1.20.1-47.1.0", "1.20.1-47.2.0"}); }

  bool forge_folder_empty() const {
    std::error_code ignored;
    return !fs::exists(base / ".vantrel-forge") || fs::is_empty(base / ".vantrel-forge", ignored);
  }
};

TEST_F(InstallForge, BuildsTheProfileFromTheInstallerAndRunsTheClientProcessor) {
  client.publish_forge_installer({});
  const InstallRun run = install(options("1.20.1", "forge"));
  ASSERT_TRUE(run.installed.has_value()) << run.installed.error() << "\n" << run.err;
  EXPECT_EQ(run.installed->versionId, "1.20.1-47.2.0");
  EXPECT_TRUE(run.said("Forge 1.20.1-47.2.0 is not in Modrinth's metadata; using Forge's installer.")) << run.err;
  EXPECT_TRUE(run.said("Building Forge 1.20.1-47.2.0's profile from its installer...")) << run.err;
  EXPECT_TRUE(run.said("Preparing the loader (1/1)...")) << run.err;
  EXPECT_NE(run.out.find("{\"progress\":{\"index\":0,\"name\":\"com.example:fake-processor:1.0\",\"stage\":"
                         "\"processors\",\"total\":1}}\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(test::read_file(base / extract), "binary patches for the client");
  // The processor made the library the download could not give, from the filled-in data.
  const std::string processor_args = test::read_file(base / made);
  EXPECT_NE(processor_args.find((base / extract).string()), std::string::npos) << processor_args;
  EXPECT_NE(processor_args.find((base / "versions/1.20.1/1.20.1.jar").string()), std::string::npos);
  EXPECT_TRUE(
      run.said(fmt::format("A library could not be downloaded (Forge may make it later): "
                           "com.example:made:1.0@txt: libraries.minecraft.test:{} does not have a file this "
                           "needs (HTTP 404).",
                           client.vendors.http().port())))
      << run.err;
  EXPECT_FALSE(fs::exists(base / "libraries/com/example/server-ran"));
  EXPECT_TRUE(forge_folder_empty());

  // A deleted extract is taken from a fresh download of the installer.
  fs::remove(base / extract);
  const InstallRun again = install(options("1.20.1", "forge", "47.2.0"));
  ASSERT_TRUE(again.installed.has_value()) << again.installed.error();
  EXPECT_TRUE(again.said("Restoring 1 file(s) from Forge's installer 1.20.1-47.2.0...")) << again.err;
  EXPECT_EQ(test::read_file(base / extract), "binary patches for the client");
  EXPECT_TRUE(forge_folder_empty());
}

// What the client-side processor writes at {MADE} under this base folder.
TEST_F(InstallForge, ProcessorOutputsAreCheckedAndOnesInPlaceAreNotMadeAgain) {
  const fs::path made_file = base / made;
  const std::string written = fmt::format("--output\n{}\n--binpatch\n{}\n--jar\n{}", made_file.string(),
                                          (base / extract).string(), (base / "versions/1.20.1/1.20.1.jar").string());
  const std::string right = test::sha1_hex(written);
  const std::string wrong = std::string(40, '0');
  struct Case {
    std::string label;
    Value outputs;
    Value data;
    std::optional<std::string> actual_sha1;  // none: the install succeeds
  };
  const std::vector<Case> cases{
      {"a digest from the data", Value{{"{MADE}", "{MADE_SHA}"}}, Value{{"MADE_SHA", {{"client", "'" + right + "'"}}}},
       std::nullopt},
      {"a digest written out", Value{{"{MADE}", "'" + right + "'"}}, Value::object(), std::nullopt},
      {"a digest in upper case",
       Value{{"[com.example:made:1.0@txt]", "'" + core::unicode::to_ascii_upper(right) + "'"}}, Value::object(),
       std::nullopt},
      {"another digest", Value{{"{MADE}", "{MADE_SHA}"}}, Value{{"MADE_SHA", {{"client", "'" + wrong + "'"}}}}, right},
  };
  for (const Case& c : cases) {
    fs::remove_all(base / "versions");
    fs::remove_all(base / "libraries/com/example/made");
    test::ForgeInstallerSpec spec;
    spec.client_outputs = c.outputs;
    spec.extra_data = c.data;
    client.publish_forge_installer(spec);
    const InstallRun run = install(options("1.20.1", "forge"));
    if (c.actual_sha1) {
      ASSERT_FALSE(run.installed.has_value()) << c.label;
      EXPECT_EQ(run.installed.error(),
                fmt::format("A loader processor (com.example:fake-processor:1.0) made {} with the SHA-1 {}, not the "
                            "{} Forge's installer gives.",
                            made_file.string(), *c.actual_sha1, wrong))
          << c.label;
      continue;
    }
    ASSERT_TRUE(run.installed.has_value()) << c.label << ": " << run.installed.error() << "\n" << run.err;
    EXPECT_EQ(test::read_file(made_file), written) << c.label;

    // In place and matching: the processor is not run again, so the file keeps its time.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(made_file, long_ago);
    ASSERT_TRUE(install(options("1.20.1", "forge")).installed.has_value()) << c.label;
    EXPECT_TRUE(fs::last_write_time(made_file) == long_ago) << c.label << ": the processor ran again";

    // Damaged: made again.
    test::write_file(made_file, "damaged");
    const InstallRun repaired = install(options("1.20.1", "forge"));
    ASSERT_TRUE(repaired.installed.has_value()) << c.label << ": " << repaired.installed.error();
    EXPECT_EQ(test::read_file(made_file), written) << c.label;
  }
}

TEST_F(InstallForge, AnInstallerWithoutAPublishedChecksumIsStillUsed) {
  client.publish_forge_installer({}, PublishedSha1::missing);
  const InstallRun run = install(options("1.20.1", "forge"));
  ASSERT_TRUE(run.installed.has_value()) << run.installed.error();
  EXPECT_TRUE(run.said("Forge's installer 1.20.1-47.2.0 has no checksum; continuing unverified.")) << run.err;
  EXPECT_TRUE(fs::exists(base / made));
}

TEST_F(InstallForge, NothingOfAnInstallerThatCannotBeTrustedRuns) {
  struct Case {
    std::string label;
    PublishedSha1 sha1;
    test::ForgeInstallerSpec spec;
    bool with_runtime;
    std::string error;
  };
  const std::string libraries_host = fmt::format("libraries.minecraft.test:{}", client.vendors.http().port());
  const std::string forge_host = fmt::format("maven.minecraftforge.test:{}", client.vendors.http().port());
  test::ForgeInstallerSpec elsewhere;
  elsewhere.made_target = "com.example:elsewhere:1.0@txt";
  test::ForgeInstallerSpec escaping;
  escaping.processor_jar = "a:b:../../../x";
  const std::vector<Case> cases{
      {"a wrong checksum",
       PublishedSha1::wrong,
       {},
       true,
       fmt::format("The file downloaded from {} kept arriving damaged (checksum mismatch). Try again -- files already "
                   "downloaded are kept.",
                   forge_host)},
      {"an unreadable checksum",
       PublishedSha1::not_a_digest,
       {},
       true,
       "The checksum published for Forge's installer 1.20.1-47.2.0 cannot be read."},
      {"the made library never made", PublishedSha1::right, elsewhere, true,
       fmt::format("A library could not be downloaded: com.example:made:1.0@txt: {} does not have a file this needs "
                   "(HTTP 404).",
                   libraries_host)},
      {"a processor jar outside the libraries", PublishedSha1::right, escaping, true,
       "A library's path would leave the libraries folder: a/b/../../../x/b-../../../x.jar"},
      {"no runtime folder", PublishedSha1::right, {}, false, "This loader's install needs Java: pass --runtime-dir."},
  };
  for (const Case& c : cases) {
    fs::remove_all(base / "versions");
    fs::remove_all(base / "libraries/com/example");
    client.publish_forge_installer(c.spec, c.sha1);
    const InstallRun run = install(options("1.20.1", "forge", std::nullopt, c.with_runtime));
    ASSERT_FALSE(run.installed.has_value()) << c.label;
    EXPECT_EQ(run.installed.error(), c.error) << c.label;
    EXPECT_FALSE(fs::exists(base / made)) << c.label;
    // Only the processor of a trusted installer runs, and it writes elsewhere.
    EXPECT_EQ(fs::exists(base / "libraries/com/example/elsewhere"), c.spec.made_target.has_value()) << c.label;
    EXPECT_TRUE(forge_folder_empty()) << c.label;
  }
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
