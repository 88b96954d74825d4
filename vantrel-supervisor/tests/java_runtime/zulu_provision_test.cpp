#include "supervisor/java_runtime/zulu_provision.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/pause_recorder.hpp"
#include "support/zip_writer.hpp"
#include "support/zulu_service.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ZuluProvision : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::PauseRecorder pauses;
  test::ZuluService zulu;
  test::TempDir dir;
  fs::path root = dir / "java";
  fs::path folder = root / "java-17";

  ZuluProvision() { fs::create_directories(root); }

  std::expected<fs::path, std::string> provision(bool jdk = false) {
    return provision_zulu_java(root, folder, 17, jdk, [] { return false; });
  }
  // Serves `zip` as the package's archive, with its digest in the details.
  void serve_archive(const std::vector<ZipEntry>& entries) {
    write_zip(dir / "served.zip", entries);
    zulu.archive = test::read_file(dir / "served.zip");
    zulu.details = nlohmann::json{{"sha256_hash", test::sha256_hex(zulu.archive)}}.dump();
  }
};

TEST(ZuluQuery, AsksForOneZipBuildOfThisComputer) {
  EXPECT_EQ(zulu_packages_query("https://api.example.test/metadata/v1/zulu/packages", 21, true),
            "https://api.example.test/metadata/v1/zulu/packages?arch=x64&java_version=21&os=linux&archive_type=zip&"
            "javafx_bundled=false&java_package_type=jdk&page_size=1");
  EXPECT_TRUE(zulu_packages_query("x", 17, false).ends_with("&java_package_type=jre&page_size=1"));
}

TEST(ZuluQuery, TheExpectedDigestIsTheDetailsHashInLowerCase) {
  const std::string hash(64, 'A');
  EXPECT_EQ(zulu_expected_sha256(nlohmann::json{{"sha256_hash", hash}}), std::string(64, 'a'));
  EXPECT_EQ(zulu_expected_sha256(nlohmann::json{{"sha256_hash", "abc"}}), std::nullopt);
  EXPECT_EQ(zulu_expected_sha256(nlohmann::json{{"sha256_hash", 5}}), std::nullopt);
  EXPECT_EQ(zulu_expected_sha256(nlohmann::json::array()), std::nullopt);
}

TEST_F(ZuluProvision, InstallsTheBuildCheckedAgainstAnUpperCaseDigest) {
  zulu.details = nlohmann::json{{"sha256_hash", upper(zulu.sha256)}}.dump();
  auto java = provision(true);
  ASSERT_TRUE(java.has_value()) << java.error();
  EXPECT_EQ(*java, folder / "zulu17.50.19-ca-jdk17.0.11-linux_x64/bin/java");
  EXPECT_EQ(fs::status(*java).permissions(), static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(root / "java-17.extracting"));
  EXPECT_FALSE(fs::exists(root / zulu.name));
  const auto listing = zulu.server.requests_to("/metadata/v1/zulu/packages");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].target,
            "/metadata/v1/zulu/packages?arch=x64&java_version=17&os=linux&archive_type=zip&javafx_bundled=false&"
            "java_package_type=jdk&page_size=1");
}

TEST_F(ZuluProvision, RefusesAnswersItCannotUseBeforeDownloadingAnything) {
  struct Case {
    std::string listing;  // the first package, or nothing for an empty list
    std::string message;
  };
  const std::string url = "\"download_url\":\"https://files.example.test/x.zip\"";
  const Case cases[] = {
      {"", "There is no Java 17 for this computer (linux x64)."},
      {"\"a text\"", "Azul's answer names no download."},
      {"{\"name\":\"x.zip\"}", "Azul's answer names no download."},
      {"{" + url + "}", "Azul's answer names no file."},
      {"{" + url + ",\"name\":\".profile\"}", "Azul's answer names a file Vantrel will not write."},
      {"{" + url + ",\"name\":\"../x.zip\"}", "Azul's answer names a file Vantrel will not write."},
      {"{" + url + ",\"name\":\"a\\\\x.zip\"}", "Azul's answer names a file Vantrel will not write."},
  };
  for (const Case& c : cases) {
    zulu.listing = c.listing;
    auto java = provision();
    ASSERT_FALSE(java.has_value()) << c.listing;
    EXPECT_EQ(java.error(), c.message);
  }
  EXPECT_EQ(zulu.archive_requests(), 0u);
  EXPECT_EQ(zulu.details_requests(), 0u);
}

TEST_F(ZuluProvision, ABuildWhoseDigestCannotBeHadIsNeverInstalled) {
  const std::string refused =
      "Azul did not give a checksum for the Java 17 download, so Vantrel has not installed it. Trying again usually "
      "fixes this.";

  // No package id: there is nowhere to ask.
  const std::string with_id = zulu.listing;
  zulu.listing = nlohmann::json{{"name", zulu.name}, {"download_url", zulu.server.url("/zulu/" + zulu.name)}}.dump();
  EXPECT_EQ(provision().error(), refused);
  EXPECT_EQ(zulu.details_requests(), 0u);

  // Details without a digest are asked for once more, then refused.
  zulu.listing = with_id;
  zulu.details = R"({"package_uuid":"x","size":10})";
  EXPECT_EQ(provision().error(), refused);
  EXPECT_EQ(zulu.details_requests(), 2u);

  // Details that cannot be fetched at all.
  zulu.server.route("/metadata/v1/zulu/packages/" + zulu.package_id,
                    [](const test::FixtureRequest&) { return test::FixtureReply::text(503, "busy"); });
  EXPECT_EQ(provision().error(), refused);
  EXPECT_GT(zulu.details_requests(), 4u);

  EXPECT_EQ(zulu.archive_requests(), 0u);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ZuluProvision, AnArchiveThatDoesNotMatchItsDigestIsNotUnpacked) {
  zulu.details = nlohmann::json{{"sha256_hash", std::string(64, 'e')}}.dump();
  auto java = provision();
  ASSERT_FALSE(java.has_value());
  EXPECT_NE(java.error().find("checksum mismatch"), std::string::npos) << java.error();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(root / zulu.name));
}

TEST_F(ZuluProvision, DamagedOrEmptyBuildsAreReportedAndCleanedUp) {
  // An archive that reaches outside its folder.
  serve_archive({ZipEntry::file("top/bin/java", test::fixture_java_script(17)), ZipEntry::file("../evil", "x")});
  EXPECT_EQ(provision().error(),
            "The Java 17 download was damaged (invalid Zip archive: Invalid file path). Start the server again to "
            "download it again.");
  EXPECT_FALSE(fs::exists(root / "java-17.extracting"));
  EXPECT_FALSE(fs::exists(root / zulu.name));
  EXPECT_FALSE(fs::exists(dir / "evil"));

  // Bytes that are no zip at all.
  zulu.archive = "not a zip archive";
  zulu.details = nlohmann::json{{"sha256_hash", test::sha256_hex(zulu.archive)}}.dump();
  auto damaged = provision();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().starts_with("The Java 17 download was damaged (")) << damaged.error();

  serve_archive({ZipEntry::file("top/lib/modules", "x")});
  EXPECT_EQ(provision().error(), "The Java 17 download has no java program in it.");
  EXPECT_TRUE(fs::exists(folder / "top/lib/modules"));  // left for the next provisioning to replace

  serve_archive({ZipEntry::file("top/bin/java", test::fixture_java_script(11), 0100755)});
  EXPECT_EQ(provision().error(), "The downloaded Java 17 does not run on this computer.");
}

}  // namespace
}  // namespace vantrel::supervisor
