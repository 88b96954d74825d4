#include "game/minecraft/client/forge_installer_jar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json/parse.hpp"
#include "support/client_vendors.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
using test::PublishedSha1;

constexpr std::string_view kVersion = "1.20.1-47.2.0";

class ForgeInstallerJar : public ::testing::Test {
 protected:
  test::ClientVendors client;
  test::TempDir base;
  std::string installer_path = test::ClientVendors::forge_installer_path(kVersion);

  std::vector<std::string> forge_folder() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(base / ".vantrel-forge", ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::expected<ForgeInstaller, std::string> download(std::string& err, std::string_view version = kVersion) {
    std::expected<ForgeInstaller, std::string> installer = std::unexpected(std::string());
    err = test::capture_stderr([&] { installer = download_forge_installer(base.path(), version); });
    return installer;
  }
};

TEST_F(ForgeInstallerJar, ReadsEntriesOfAVerifiedInstaller) {
  test::ForgeInstallerSpec spec;
  spec.extra_entries.push_back(test::ZipEntry::file("bad.json", "{\"spec\": 1,"));
  client.publish_forge_installer(spec);
  std::string err;
  auto installer = download(err);
  ASSERT_TRUE(installer.has_value()) << installer.error();
  EXPECT_EQ(err, "");
  EXPECT_EQ(installer->path, base / ".vantrel-forge" / fmt::format("forge-{}-installer-{}.jar", kVersion, ::getpid()));

  auto profile = read_installer_json(installer->archive, "/install_profile.json", kVersion);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(profile->at("json"), "/version.json");
  EXPECT_EQ(*read_installer_entry(installer->archive, "//data/client.lzma", kVersion), "binary patches for the client");

  auto missing = read_installer_entry(installer->archive, "/nope.json", kVersion);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Forge's installer 1.20.1-47.2.0 is missing /nope.json");

  auto bad = read_installer_json(installer->archive, "/bad.json", kVersion);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "Forge's installer 1.20.1-47.2.0: /bad.json: " + core::json::parse_value("{\"spec\": 1,").error().text());

  // A library copied out of the installer replaces what is there.
  const fs::path library = base /
                           "libraries/vantrel/forge-installer-extracts/forge/1.20.1-47.2.0/"
                           "forge-1.20.1-47.2.0-client.lzma";
  fs::create_directories(library.parent_path());
  test::write_file(library, "stale");
  ASSERT_TRUE(write_installer_library(base.path(), installer->archive,
                                      "vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma",
                                      "data/client.lzma", kVersion)
                  .has_value());
  EXPECT_EQ(test::read_file(library), "binary patches for the client");
  auto outside =
      write_installer_library(base.path(), installer->archive, "a:b:../../../x", "data/client.lzma", kVersion);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "A library's path would leave the libraries folder: a/b/../../../x/b-../../../x.jar");
}

TEST(ForgeInstallerEntries, JsonPastItsCapIsRefusedWhateverItDeclares) {
  constexpr std::uint32_t kCap = 32 * 1024 * 1024;
  test::TempDir dir;
  auto padded = [](std::size_t size) {
    std::string text(size, ' ');
    text.front() = '{';
    text.back() = '}';
    return text;
  };
  const std::string refused =
      "The install_profile.json in Forge's installer 1.20.1-47.2.0 is larger than Vantrel can read (32 MB).";
  test::write_zip(dir / "over.jar", std::vector{test::ZipEntry::file("install_profile.json", padded(kCap + 1))});
  test::write_file(dir / "understated.jar",
                   test::with_declared_size(test::read_file(dir / "over.jar"), "install_profile.json", 2));
  test::write_zip(dir / "exact.jar", std::vector{test::ZipEntry::file("install_profile.json", padded(kCap))});
  for (const std::string jar : {"over.jar", "understated.jar", "exact.jar"}) {
    auto archive = open_zip_archive(dir / jar);
    ASSERT_TRUE(archive.has_value()) << jar;
    auto profile = read_installer_json(*archive, "/install_profile.json", kVersion);
    if (jar == "exact.jar") {
      EXPECT_EQ(profile, nlohmann::json::object()) << jar;
    } else {
      EXPECT_EQ(profile, std::unexpected(refused)) << jar;
    }
  }
}

TEST_F(ForgeInstallerJar, AFileThatIsNoArchiveIsDeleted) {
  client.vendors.serve(test::vendor_host::forge, installer_path, "not a zip at all");
  client.vendors.http().route(installer_path + ".sha1", [](const test::FixtureRequest&) {
    return test::FixtureReply::text(200, test::sha1_hex("not a zip at all"));
  });
  std::string err;
  auto installer = download(err);
  ASSERT_FALSE(installer.has_value());
  EXPECT_TRUE(installer.error().starts_with("Forge's installer 1.20.1-47.2.0 is not a valid archive: "))
      << installer.error();
  EXPECT_TRUE(forge_folder().empty());
}

TEST_F(ForgeInstallerJar, OnlyAMissingChecksumLetsAnUnverifiedInstallerThrough) {
  enum class Outcome { opens, mismatch, unreachable, unreadable };
  struct Case {
    PublishedSha1 sha1;
    Outcome outcome;
    std::string err;
    bool installer_requested;
  };
  const std::vector<Case> cases{
      {PublishedSha1::right, Outcome::opens, "", true},
      {PublishedSha1::missing, Outcome::opens,
       "Forge's installer 1.20.1-47.2.0 has no checksum; continuing unverified.\n", true},
      {PublishedSha1::wrong, Outcome::mismatch, "", true},
      {PublishedSha1::server_error, Outcome::unreachable, "", false},
      {PublishedSha1::not_a_digest, Outcome::unreadable, "", false},
  };
  for (const Case& c : cases) {
    test::ClientVendors fresh;
    fresh.publish_forge_installer({}, c.sha1);
    const std::string host = fmt::format("maven.minecraftforge.test:{}", fresh.vendors.http().port());
    std::string error;
    switch (c.outcome) {
      case Outcome::opens: break;
      case Outcome::mismatch:
        error = fmt::format(
            "The file downloaded from {} kept arriving damaged (checksum mismatch). Try again -- files already "
            "downloaded are kept.",
            host);
        break;
      case Outcome::unreachable:
        error = fmt::format("{} could not be reached. Check your internet connection and try again.", host);
        break;
      case Outcome::unreadable:
        error = "The checksum published for Forge's installer 1.20.1-47.2.0 cannot be read.";
        break;
    }
    std::expected<ForgeInstaller, std::string> installer = std::unexpected(std::string());
    const std::string err = test::capture_stderr([&] { installer = download_forge_installer(base.path(), kVersion); });
    EXPECT_EQ(installer ? std::string() : installer.error(), error);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(fresh.requests_to(installer_path) > 0, c.installer_requested);
    if (installer) {
      installer->archive.reset();
      fs::remove(installer->path);
    }
    EXPECT_TRUE(forge_folder().empty());
  }
}

TEST_F(ForgeInstallerJar, AnUnverifiedInstallerStaysOnForgesHosts) {
  client.publish_forge_installer({}, PublishedSha1::missing);
  const std::string elsewhere =
      client.vendors.serve(test::vendor_host::elsewhere, "/evil-installer.jar", client.forge_installer_jar({}));
  client.vendors.http().route(installer_path, [elsewhere](const test::FixtureRequest&) {
    return test::FixtureReply::redirect(302, elsewhere);
  });
  std::string err;
  auto installer = download(err);
  ASSERT_FALSE(installer.has_value());
  EXPECT_EQ(client.requests_to("/evil-installer.jar"), 0u);
  EXPECT_TRUE(forge_folder().empty());
}

TEST_F(ForgeInstallerJar, AVersionThatIsNotOneNameIsRefused) {
  std::string err;
  auto installer = download(err, "../../x");
  ASSERT_FALSE(installer.has_value());
  EXPECT_EQ(installer.error(), "Forge's version list names a build this launcher will not use: ../../x");
  EXPECT_TRUE(client.vendors.http().requests().empty());
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
