#include "game/minecraft/install/paper_cache.hpp"

#include <gtest/gtest.h>

#include "core/digest/sha1.hpp"
#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMojangJarPath = "/v1/objects/1b557e7b033b583cd9f66746b7a9ab1ec1673ced/server.jar";
constexpr std::string_view kRetiredSource =
    "https://s3.amazonaws.com/Minecraft.Download/versions/1.16.5/minecraft_server.1.16.5.jar";

class PaperCache : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::PauseRecorder pauses;
  test::HttpFixture mojang{test::shared_test_ca().server};
  test::TempDir dir;
  std::string jar_bytes = std::string(70000, 'm') + "mojang server";
  fs::path paper_jar = dir / "paper-1.16.5-794.jar";

  PaperCache() {
    mojang.route(std::string(kMojangJarPath),
                 [this](const test::FixtureRequest&) { return test::FixtureReply::text(200, jar_bytes); });
  }

  void write_paper_jar(std::optional<std::string> source_url) {
    std::vector<test::ZipEntry> entries{test::ZipEntry::file("io/papermc/paperclip/Main.class", "\xCA\xFE")};
    if (source_url) {
      entries.push_back(test::ZipEntry::file(
          "patch.json", R"({"patch":"paperMC.patch","sourceUrl":")" + *source_url + R"(","originalHash":"x"})"));
    }
    test::write_zip(paper_jar, entries);
  }

  [[nodiscard]] core::minecraft::ServerJarDownload mojang_download(std::string sha1) const {
    core::minecraft::ServerJarDownload download;
    download.url = mojang.url(kMojangJarPath, "files.example.test");
    download.kind = "vanilla";
    download.minecraft_version = "1.16.5";
    download.checksum = core::minecraft::Sha1{std::move(sha1)};
    download.java_major = 8;
    return download;
  }

  std::expected<void, std::string> prepare(const core::minecraft::ServerJarDownload& download) {
    return prepare_paper_cache(paper_jar, dir.path(), "1.16.5", download, [] { return false; });
  }
};

TEST_F(PaperCache, FetchesMojangsJarWhenPaperNamesTheRetiredLocation) {
  write_paper_jar(std::string(kRetiredSource));
  ASSERT_TRUE(prepare(mojang_download(core::digest::sha1_digest(jar_bytes))).has_value());
  EXPECT_EQ(test::read_file(dir / "cache/original.jar"), jar_bytes);
  EXPECT_EQ(test::read_file(dir / "cache/mojang_1.16.5.jar"), jar_bytes);
  EXPECT_EQ(mojang.requests_to(kMojangJarPath).size(), 1u);

  // Both present: nothing is fetched.
  ASSERT_TRUE(prepare(mojang_download(core::digest::sha1_digest(jar_bytes))).has_value());
  EXPECT_EQ(mojang.requests_to(kMojangJarPath).size(), 1u);

  // original.jar without the copy: fetched again, then copied.
  fs::remove(dir / "cache/mojang_1.16.5.jar");
  test::write_file(dir / "cache/original.jar", "stale");
  ASSERT_TRUE(prepare(mojang_download(core::digest::sha1_digest(jar_bytes))).has_value());
  EXPECT_EQ(mojang.requests_to(kMojangJarPath).size(), 2u);
  EXPECT_EQ(test::read_file(dir / "cache/original.jar"), jar_bytes);
  EXPECT_EQ(test::read_file(dir / "cache/mojang_1.16.5.jar"), jar_bytes);
}

TEST_F(PaperCache, LeavesTheFolderAloneWhenPaperNamesAnotherSourceOrNone) {
  const std::optional<std::string> sources[] = {
      std::nullopt, "https://piston-data.mojang.com/v1/objects/abc/server.jar", "s3.amazonaws.com/Minecraft"};
  for (const auto& source : sources) {
    write_paper_jar(source);
    ASSERT_TRUE(prepare(mojang_download(core::digest::sha1_digest(jar_bytes))).has_value());
    EXPECT_FALSE(fs::exists(dir / "cache")) << source.value_or("<none>");
  }
  test::write_file(paper_jar, "not a jar");
  ASSERT_TRUE(prepare(mojang_download(core::digest::sha1_digest(jar_bytes))).has_value());
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_TRUE(mojang.requests_to(kMojangJarPath).empty());
}

TEST_F(PaperCache, AJarWithTheWrongDigestIsNotCopied) {
  write_paper_jar(std::string(kRetiredSource));
  auto prepared = prepare(mojang_download(std::string(40, '0')));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(),
            "The file downloaded from files.example.test:" + std::to_string(mojang.port()) +
                " kept arriving damaged (checksum mismatch). Try again -- files already downloaded are kept.");
  EXPECT_FALSE(fs::exists(dir / "cache/mojang_1.16.5.jar"));
  EXPECT_FALSE(fs::exists(dir / "cache/original.jar"));
}

TEST_F(PaperCache, ACacheThatCannotBeMadeIsReported) {
  write_paper_jar(std::string(kRetiredSource));
  test::write_file(dir / "cache", "a file in the way");
  auto prepared = prepare(mojang_download(core::digest::sha1_digest(jar_bytes)));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().starts_with("The Paper server's cache could not be prepared: ")) << prepared.error();
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
