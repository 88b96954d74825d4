#include "supervisor/fetcher/steamcmd/provision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/scoped_env.hpp"
#include "support/steam_hosts.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::FixtureReply;
using test::FixtureRequest;
using test::ManifestPackage;

constexpr std::string_view kUnreachable =
    "Steam's download servers could not be reached. Check your connection, then try again.";

class SteamcmdProvision : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::SteamHosts steam;
  test::TempDir dir;
  fs::path base = dir / "base";
  fs::path folder64 = base / "steamcmd64";
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards statuses
  std::vector<std::string> statuses;
  FetchRequest request;

  SteamcmdProvision() {
    ::unsetenv("VANTREL_STEAMCMD");
    request.base_folder = base;
    request.progress = [this](const FetchProgress& p) {
      if (const auto* status = std::get_if<fetch_progress::Status>(&p)) {
        EXPECT_EQ(status->phase, "steamcmd");
        std::lock_guard guard(lock);
        statuses.push_back(status->message);
      }
    };
    request.stop_check = [this] { return stop.load(); };
  }

  // A package holding the stand-in steamcmd, served as `file` by the given hosts.
  ManifestPackage package(const std::string& file) { return {file, test::steamcmd_package(dir.path())}; }

  // A complete versioned folder recorded in the marker, as an earlier run leaves it.
  void install_version(const std::string& version) {
    const fs::path v = folder64 / ("v" + version);
    fs::create_directories(v / "linux64");
    test::write_file(v / "steamcmd.sh", "#!/bin/sh\n");
    test::write_file(v / "linux64/steamcmd", "");
    test::write_file(v / "steam.cfg", std::string(steamcmd_config_text));
    test::write_file(folder64 / ".vantrel-steamcmd-version", version + "\n");
  }
};

TEST_F(SteamcmdProvision, UnderATranslationLayerAssemblesTheManifestsVersion) {
  request.under_translation = true;
  const ManifestPackage bins = package("bins_linux.zip.5f3a");
  const ManifestPackage rest{"public_all.zip.77", "not used"};
  steam.serve_manifest(1, test::steamcmd_manifest_text("124", {bins}));
  steam.serve(1, bins.file, bins.bytes);

  auto program = locate_steamcmd(request);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(*program, folder64 / "v124/steamcmd.sh");
  EXPECT_TRUE(steamcmd_layout_complete(folder64 / "v124"));
  EXPECT_EQ(test::read_file(folder64 / "v124/steam.cfg"),
            "BootStrapperInhibitAll=enable\nBootStrapperForceSelfUpdate=disable\n");
  EXPECT_EQ(test::read_file(folder64 / ".vantrel-steamcmd-version"), "124");
  for (const char* file : {"v124/steamcmd.sh", "v124/linux64/steamcmd"}) {
    EXPECT_EQ(fs::status(folder64 / file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << file;
  }
  // Nothing of the assembly is left beside the versioned folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder64)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".vantrel-steamcmd-version", "v124"}));
  EXPECT_FALSE(fs::exists(folder64 / "v124" / bins.file));
  EXPECT_EQ(statuses, std::vector<std::string>{"getting Steam's downloader"});
}

TEST_F(SteamcmdProvision, AnInstalledVersionIsKeptUnlessTheManifestIsNewer) {
  request.under_translation = true;
  install_version("123");
  const ManifestPackage bins = package("bins_linux.zip.124");
  steam.serve(1, bins.file, bins.bytes);

  for (const char* older : {"123", "99"}) {
    steam.serve_manifest(1, test::steamcmd_manifest_text(older, {bins}));
    EXPECT_EQ(get_steamcmd(request), folder64 / "v123/steamcmd.sh") << older;
  }
  EXPECT_TRUE(steam.hosts_asked_for(bins.file).empty());

  // No host answering at all keeps it too, without an error.
  steam.serve_manifest(1, "");
  EXPECT_EQ(get_steamcmd(request), folder64 / "v123/steamcmd.sh");
  EXPECT_EQ(steam.hosts_asked_for("steam_cmd_linux").size(), 2u + 5u);

  steam.serve_manifest(1, test::steamcmd_manifest_text("124", {bins}));
  EXPECT_EQ(get_steamcmd(request), folder64 / "v124/steamcmd.sh");
  EXPECT_EQ(test::read_file(folder64 / ".vantrel-steamcmd-version"), "124");
  EXPECT_TRUE(steamcmd_layout_complete(folder64 / "v123"));  // older folders stay
}

TEST_F(SteamcmdProvision, AMarkerNamingAnIncompleteFolderCountsAsNothingInstalled) {
  request.under_translation = true;
  install_version("123");
  fs::remove(folder64 / "v123/steam.cfg");
  auto program = get_steamcmd(request);
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), kUnreachable);

  stop = true;
  EXPECT_EQ(get_steamcmd(request).error(), "the download was stopped.");
}

TEST_F(SteamcmdProvision, AnUnusableManifestSendsTheRunToTheNextHost) {
  request.under_translation = true;
  const ManifestPackage bins = package("bins_linux.zip.5f3a");
  std::string without_sha2 = test::steamcmd_manifest_text("124", {bins});
  without_sha2.erase(without_sha2.find("\t\t\"sha2\""), 2 + 6 + 2 + 2 + 64 + 2 + 1);
  ASSERT_EQ(without_sha2.find("sha2"), std::string::npos);
  steam.serve_manifest(1, without_sha2);
  steam.serve_manifest(2, test::steamcmd_manifest_text("125", {bins}));
  steam.serve(2, bins.file, bins.bytes);
  EXPECT_EQ(get_steamcmd(request), folder64 / "v125/steamcmd.sh");
  EXPECT_EQ(steam.hosts_asked_for("steam_cmd_linux"), (std::vector<int>{1, 2}));
}

TEST_F(SteamcmdProvision, PackagesComeFromTheManifestsHostFirstThenTheOthersInTurn) {
  request.under_translation = true;
  const ManifestPackage bins = package("bins_linux.zip.5f3a");
  steam.serve_manifest(3, test::steamcmd_manifest_text("124", {bins}));
  steam.serve(3, bins.file, "damaged bytes of another size");
  steam.serve(5, bins.file, std::string(bins.bytes.size(), 'x'));  // right size, wrong digest
  steam.serve(1, bins.file, bins.bytes);
  steam.serve(2, bins.file, bins.bytes);
  EXPECT_EQ(get_steamcmd(request), folder64 / "v124/steamcmd.sh");
  EXPECT_EQ(steam.hosts_asked_for(bins.file), (std::vector<int>{3, 4, 5, 1}));
}

TEST_F(SteamcmdProvision, APackageNoHostDeliversIntactFailsAndLeavesNoStaging) {
  request.under_translation = true;
  install_version("123");
  const ManifestPackage bins = package("bins_linux.zip.5f3a");
  steam.serve_manifest(2, test::steamcmd_manifest_text("124", {bins}));
  auto program = get_steamcmd(request);
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), "Steam's downloader did not arrive in one piece. Trying again usually fixes this.");
  EXPECT_EQ(steam.hosts_asked_for(bins.file), (std::vector<int>{2, 3, 4, 5, 1}));
  EXPECT_EQ(test::read_file(folder64 / ".vantrel-steamcmd-version"), "123\n");
  for (const auto& entry : fs::directory_iterator(folder64)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".staging-")) << entry.path();
  }

  // A package without the programs.
  const ManifestPackage empty{"empty.zip", [&] {
                                const fs::path zip = dir / "empty.zip";
                                test::write_zip(zip, std::vector<test::ZipEntry>{test::ZipEntry::file("readme", "x")});
                                return test::read_file(zip);
                              }()};
  steam.serve_manifest(2, test::steamcmd_manifest_text("125", {empty}));
  steam.serve(2, empty.file, empty.bytes);
  EXPECT_EQ(get_steamcmd(request).error(), "Steam's downloader did not arrive in one piece.");
}

TEST_F(SteamcmdProvision, NativelyTheTarballIsUnpackedAsideAndThenReused) {
  steam.serve_tarball(test::steamcmd_tarball(dir.path()));
  auto program = locate_steamcmd(request);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(*program, base / "steamcmd/steamcmd.sh");
  EXPECT_EQ(test::read_file(*program), test::fake_steamcmd_script());
  EXPECT_TRUE(fs::is_regular_file(base / "steamcmd/linux32/steamcmd"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base / "steamcmd")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linux32", "steamcmd.sh"}));

  EXPECT_EQ(locate_steamcmd(request), program);
  EXPECT_EQ(steam.server.requests_to(test::SteamHosts::tarball_path).size(), 1u);
}

TEST_F(SteamcmdProvision, AnUnpackCutShortLeavesNoProgramToTrust) {
  // What an interrupted earlier unpack left: everything but steamcmd.sh, which comes last.
  fs::create_directories(base / "steamcmd/linux32");
  test::write_file(base / "steamcmd/linux32/steamcmd", "half");
  steam.serve_tarball("\x1f\x8b broken gzip");
  EXPECT_EQ(locate_steamcmd(request).error(),
            "Steam's downloader did not arrive in one piece. Trying again usually fixes this.");
  EXPECT_FALSE(fs::exists(base / "steamcmd/steamcmd.sh"));
  EXPECT_FALSE(fs::exists(base / "steamcmd/steamcmd_linux.tar.gz"));

  steam.serve_tarball(test::steamcmd_tarball(dir.path()));
  EXPECT_EQ(locate_steamcmd(request), base / "steamcmd/steamcmd.sh");
  EXPECT_EQ(test::read_file(base / "steamcmd/linux32/steamcmd"),
            "\x7f"
            "ELF stand-in");
}

TEST_F(SteamcmdProvision, TheTarballComesOnlyOverHttpsFromItsOwnSiteAndWithinItsSize) {
  SteamcmdSettings settings = steamcmd_settings();
  settings.tarball_address = steam.server.url("/elsewhere", "mirror.example.test");
  steam.server.route("/elsewhere", [this](const FixtureRequest&) {
    return FixtureReply::redirect(302, steam.server.url(test::SteamHosts::tarball_path, "files.example.test"));
  });
  set_steamcmd_settings(settings);
  auto redirected = locate_steamcmd(request);
  ASSERT_FALSE(redirected.has_value());
  EXPECT_NE(redirected.error().find("somewhere other than its own site"), std::string::npos) << redirected.error();

  settings.tarball_address = "http://mirror.example.test/client/installer/steamcmd_linux.tar.gz";
  set_steamcmd_settings(settings);
  EXPECT_EQ(locate_steamcmd(request).error(),
            "Steam's downloader address is not a secure (https) one, so Vantrel will not download from it.");

  settings.tarball_address = steam.tarball_address();
  settings.tarball_limit = 1024;
  set_steamcmd_settings(settings);
  steam.serve_tarball(std::string(4096, 'x'));
  auto oversized = locate_steamcmd(request);
  ASSERT_FALSE(oversized.has_value());
  EXPECT_NE(oversized.error().find("sent more than the file Vantrel asked for"), std::string::npos)
      << oversized.error();
  EXPECT_FALSE(fs::exists(base / "steamcmd/steamcmd_linux.tar.gz"));
  EXPECT_FALSE(fs::exists(base / "steamcmd/steamcmd.sh"));
}

TEST_F(SteamcmdProvision, TheNativeSteamcmdNeedsThe32BitLoaderEveryTime) {
  fs::create_directories(base / "steamcmd");
  test::write_file(base / "steamcmd/steamcmd.sh", "#!/bin/sh\n");
  SteamcmdSettings settings = steamcmd_settings();
  settings.loader_paths = {(dir / "no/ld-linux.so.2").string()};
  set_steamcmd_settings(settings);
  auto program = locate_steamcmd(request);
  ASSERT_FALSE(program.has_value());
  EXPECT_TRUE(program.error().starts_with(
      "Steam's downloader needs this computer's 32-bit system libraries, and they are not installed."));
}

TEST_F(SteamcmdProvision, TheVariableNamesTheProgramWhateverElseIsInstalled) {
  install_version("123");
  request.under_translation = true;
  std::optional<test::ScopedEnv> steamcmd(std::in_place, "VANTREL_STEAMCMD", (dir / "missing/steamcmd.sh").string());
  EXPECT_EQ(locate_steamcmd(request).error(), "VANTREL_STEAMCMD names a program that is not there.");
  steamcmd.emplace("VANTREL_STEAMCMD", (folder64 / "v123/steamcmd.sh").string());
  EXPECT_EQ(locate_steamcmd(request), folder64 / "v123/steamcmd.sh");
  EXPECT_TRUE(steam.server.requests().empty());
}

}  // namespace
}  // namespace vantrel::supervisor
