#include "game/minecraft/modpack/modpack_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;
using test::modrinth_host::cdn;

// Log lines of one install, from any thread.
struct LogLines {
  std::mutex lock;  // guards lines
  std::vector<std::string> lines;
  minecraft_install::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    };
  }
};

const minecraft_install::CancelCheck kNeverCancel = [] { return false; };

struct ModpackCache : ::testing::Test {
  test::TempDir dir;
  LogLines log;

  [[nodiscard]] fs::path cache() const { return dir / "modpacks-cache"; }
  [[nodiscard]] protocol::ModpackRequest request(std::string modpack) const {
    protocol::ModpackRequest r;
    r.modpack = std::move(modpack);
    r.cache_dir = cache();
    return r;
  }
};

struct ModrinthModpackCache : ModpackCache {
  test::ModrinthFixture modrinth;
  const std::string pack = test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11"));
  test::PublishedModVersion version{
      .id = "Xy12AbCd", .project_id = "PACK1234", .files = {{.file_name = "pack-1.0.mrpack", .bytes = pack}}};
  [[nodiscard]] std::string archive_path() const { return modrinth.file_url(version, version.files[0]); }
  [[nodiscard]] std::string cdn_path() const { return "/data/PACK1234/versions/Xy12AbCd/pack-1.0.mrpack"; }
};

TEST_F(ModrinthModpackCache, APageLinkStoresTheVersionAndReusesItWhileItsDigestHolds) {
  modrinth.publish_version(version, {"cool-pack"});
  const auto link = request("  https://modrinth.com/modpack/cool-pack?tab=versions \n");

  auto first = obtain_modpack_archive(link, log.sink(), kNeverCancel);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, cache() / "Xy12AbCd.mrpack");
  EXPECT_EQ(test::read_file(*first), pack);
  EXPECT_EQ(log.lines, std::vector<std::string>{"[Modpack] Downloading modpack archive..."});
  const auto listed = modrinth.requests_to("/v2/project/cool-pack/version");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].target, "/v2/project/cool-pack/version?version_type=release&featured=true");

  log.lines.clear();
  ASSERT_TRUE(obtain_modpack_archive(link, log.sink(), kNeverCancel).has_value());
  EXPECT_EQ(log.lines, std::vector<std::string>{"[Modpack] Using cached modpack archive."});
  EXPECT_EQ(modrinth.requests_to(cdn_path()).size(), 1u);

  test::write_file(*first, pack.substr(0, pack.size() - 1) + "!");
  log.lines.clear();
  ASSERT_TRUE(obtain_modpack_archive(link, log.sink(), kNeverCancel).has_value());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"[Modpack] The cached modpack archive is damaged; downloading it again.",
                                      "[Modpack] Downloading modpack archive..."}));
  EXPECT_EQ(test::read_file(*first), pack);
  EXPECT_EQ(modrinth.requests_to(cdn_path()).size(), 2u);
}

TEST_F(ModrinthModpackCache, LinksInTheCacheAreNeverFollowedOutOfIt) {
  modrinth.publish_version(version, {"cool-pack"});
  test::write_file(dir / "outside.mrpack", pack);
  test::write_file(dir / "outside.part", "precious");
  fs::create_directories(cache());
  fs::create_symlink(dir / "outside.mrpack", cache() / "Xy12AbCd.mrpack");
  fs::create_symlink(dir / "outside.part", cache() / "Xy12AbCd.mrpack.part");

  auto path = obtain_modpack_archive(request("https://modrinth.com/modpack/cool-pack"), log.sink(), kNeverCancel);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"[Modpack] The cached modpack archive is damaged; downloading it again.",
                                      "[Modpack] Downloading modpack archive..."}));
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(test::read_file(*path), pack);
  EXPECT_EQ(test::read_file(dir / "outside.part"), "precious");
  EXPECT_EQ(test::read_file(dir / "outside.mrpack"), pack);
}

TEST_F(ModrinthModpackCache, ADigestListedInCapitalsStillMatches) {
  std::string upper = core::digest::sha1_digest(pack);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  version.files[0].sha1_override = upper;
  modrinth.publish_version(version, {"cool-pack"});
  const auto link = request("https://modrinth.com/modpack/cool-pack/version/Xy12AbCd");
  ASSERT_TRUE(obtain_modpack_archive(link, log.sink(), kNeverCancel).has_value());
  ASSERT_TRUE(obtain_modpack_archive(link, log.sink(), kNeverCancel).has_value());
  EXPECT_EQ(log.lines.back(), "[Modpack] Using cached modpack archive.");
  EXPECT_EQ(modrinth.requests_to("/v2/version/Xy12AbCd").size(), 2u);
  EXPECT_EQ(modrinth.requests_to(cdn_path()).size(), 1u);
}

TEST_F(ModrinthModpackCache, AnEmptyFeaturedListFallsBackToTheFullList) {
  version.featured = false;
  modrinth.publish_version(version, {"cool-pack"});
  auto path = obtain_modpack_archive(request("https://modrinth.com/modpack/cool-pack"), log.sink(), kNeverCancel);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, cache() / "Xy12AbCd.mrpack");
  const auto full = modrinth.requests_to("/v2/project/cool-pack/version");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[1].target, "/v2/project/cool-pack/version");

  modrinth.publish_version_list("empty-pack", "[]");
  EXPECT_EQ(obtain_modpack_archive(request("https://modrinth.com/modpack/empty-pack"), log.sink(), kNeverCancel),
            std::unexpected(std::string("This modpack has no versions to install.")));
  EXPECT_EQ(modrinth.requests_to("/v2/project/empty-pack/version").size(), 2u);
}

TEST_F(ModrinthModpackCache, AnswersThatNameNoUsableArchiveEndTheInstall) {
  const std::string elsewhere = modrinth.publish_file(test::modrinth_host::elsewhere, "/pack.mrpack", pack);
  struct Case {
    std::string answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"v1","version_type":"release","files":[{"url":")" + elsewhere + R"("}]}])",
       "Refusing the modpack archive address " + elsewhere + "."},
      {R"([{"id":"v1","files":[{"url":"http://cdn.modrinth.com/p.mrpack"}]}])",
       "Refusing the modpack archive address http://cdn.modrinth.com/p.mrpack."},
      {R"([{"id":"v1","files":[{"url":"/tmp/pack.mrpack"}]}])",
       "Refusing the modpack archive address /tmp/pack.mrpack."},
      {R"([{"id":"..","files":[{"url":")" + archive_path() + R"("}]}])",
       "The modpack's version id is not one Vantrel can store."},
      {R"({"id":"v1"})", "the modpack version list is not a list"},
      {R"([{"id":"v1","files":[]}])", "the modpack version publishes no archive"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string slug = "pack-" + std::to_string(n++);
    modrinth.publish_version_list(slug, c.answer);
    EXPECT_EQ(obtain_modpack_archive(request("https://modrinth.com/modpack/" + slug), log.sink(), kNeverCancel),
              std::unexpected(c.message))
        << c.answer;
  }
  EXPECT_TRUE(modrinth.requests_on(test::modrinth_host::elsewhere).empty());
  EXPECT_TRUE(modrinth.requests_on(cdn).empty());
}

TEST_F(ModrinthModpackCache, ADirectArchiveLinkIsKeptUnderItsCacheKeyAndAForeignLinkIsRefused) {
  modrinth.publish_version(version);
  auto path = obtain_modpack_archive(request(archive_path()), log.sink(), kNeverCancel);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(path->filename().string().size(), 16u + 7u);
  EXPECT_EQ(path->extension(), ".mrpack");

  // Without a known digest, a cached copy that is no archive is fetched again.
  test::write_file(*path, "not a zip");
  log.lines.clear();
  ASSERT_TRUE(obtain_modpack_archive(request(archive_path()), log.sink(), kNeverCancel).has_value());
  EXPECT_EQ(log.lines.front(), "[Modpack] The cached modpack archive is damaged; downloading it again.");
  EXPECT_EQ(test::read_file(*path), pack);

  const std::string foreign = modrinth.publish_file(test::modrinth_host::elsewhere, "/pack.mrpack", pack);
  for (const std::string& text : {foreign, std::string("http://cdn.modrinth.com/data/x/pack.mrpack")}) {
    EXPECT_EQ(obtain_modpack_archive(request(text), log.sink(), kNeverCancel),
              std::unexpected(std::string("Only Modrinth modpacks can be installed. Choose the modpack from Modrinth "
                                          "instead of a link to a file.")));
  }
  EXPECT_TRUE(modrinth.requests_on(test::modrinth_host::elsewhere).empty());
}

TEST_F(ModrinthModpackCache, TwoInstallsOfOnePackDownloadItOnce) {
  modrinth.publish_version(version, {"cool-pack"});
  modrinth.delay(cdn_path(), std::chrono::milliseconds(300));
  std::vector<std::expected<fs::path, std::string>> results(2);
  std::vector<std::thread> installs;
  for (auto& result : results) {
    installs.emplace_back([&] {
      result = obtain_modpack_archive(request("https://modrinth.com/modpack/cool-pack"), log.sink(), kNeverCancel);
    });
  }
  for (auto& install : installs) install.join();
  for (const auto& result : results) ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(modrinth.requests_to(cdn_path()).size(), 1u);
  std::sort(log.lines.begin(), log.lines.end());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"[Modpack] Downloading modpack archive...",
                                                 "[Modpack] Using cached modpack archive."}));
  EXPECT_EQ(test::read_file(cache() / "Xy12AbCd.mrpack"), pack);
}

TEST_F(ModpackCache, ALocalPackMustLieInsideTheCache) {
  fs::create_directories(cache());
  const std::string pack = test::mrpack_bytes(test::modpack_index("1.20.1"));
  test::write_file(cache() / "pack.mrpack", pack);
  test::write_file(dir / "outside.mrpack", pack);
  fs::create_symlink(cache() / "pack.mrpack", cache() / "link.mrpack");
  fs::create_symlink(dir / "outside.mrpack", cache() / "escape.mrpack");
  fs::create_symlink(cache() / "pack.mrpack", dir / "into-cache.mrpack");

  for (const fs::path& accepted : {cache() / "pack.mrpack", cache() / "link.mrpack", dir / "into-cache.mrpack"}) {
    log.lines.clear();
    auto path = obtain_modpack_archive(request(" " + accepted.string() + " "), log.sink(), kNeverCancel);
    ASSERT_TRUE(path.has_value()) << accepted << ": " << path.error();
    EXPECT_EQ(*path, fs::canonical(cache() / "pack.mrpack"));
    EXPECT_EQ(log.lines, std::vector<std::string>{"[Modpack] Using local modpack file."});
  }
  for (const fs::path& refused :
       {cache() / "escape.mrpack", dir / "outside.mrpack", cache(), cache() / "missing.mrpack", cache() / "."}) {
    EXPECT_EQ(obtain_modpack_archive(request(refused.string()), log.sink(), kNeverCancel),
              std::unexpected("Refusing a modpack file outside the modpack cache: " + refused.string()));
  }
}

TEST_F(ModpackCache, TheCacheFolderIsCreatedAndItsFailureNamed) {
  test::write_file(dir / "file", "x");
  protocol::ModpackRequest blocked = request((dir / "file/cache/pack.mrpack").string());
  blocked.cache_dir = dir / "file/cache";
  auto result = obtain_modpack_archive(blocked, log.sink(), kNeverCancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The modpack cache cannot be created: Not a directory");

  (void)obtain_modpack_archive(request((cache() / "none.mrpack").string()), log.sink(), kNeverCancel);
  EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(ModpackCache, ArchivesOpenAndTheirIndexIsRead) {
  struct Case {
    std::string bytes;
    std::expected<std::string, std::string> index;
  };
  const std::vector<Case> cases = {
      {test::mrpack_bytes({{"dependencies", {{"minecraft", "1.20.1"}}}}), R"({"dependencies":{"minecraft":"1.20.1"}})"},
      {test::zip_bytes({test::ZipEntry::file("modrinth.index.json", "[1, 2]  \n")}), "[1,2]"},
      {test::zip_bytes({test::ZipEntry::file("pack/modrinth.index.json", "{}")}),
       std::unexpected("modrinth.index.json not found in modpack")},
      {test::zip_bytes({test::ZipEntry::file("Modrinth.Index.json", "{}")}),
       std::unexpected("modrinth.index.json not found in modpack")},
      {test::zip_bytes({test::ZipEntry::file("modrinth.index.json", "{} x")}),
       std::unexpected("The modpack's modrinth.index.json is not JSON.")},
      {test::zip_bytes({test::ZipEntry::file("modrinth.index.json", "\"\xff\"")}),
       std::unexpected("The modpack's modrinth.index.json cannot be read.")},
      {"just some text\n", std::unexpected("The modpack is not a readable .mrpack archive.")},
      {"", std::unexpected("The modpack is not a readable .mrpack archive.")},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "pack.mrpack", c.bytes);
    auto archive = open_mrpack_archive(dir / "pack.mrpack");
    std::expected<std::string, std::string> index = std::unexpected(archive ? "" : archive.error());
    if (archive) {
      auto read = read_modrinth_index(*archive);
      index = read ? std::expected<std::string, std::string>(read->dump()) : std::unexpected(read.error());
    }
    EXPECT_EQ(index, c.index) << c.bytes.substr(0, 40);
  }
  auto missing = open_mrpack_archive(dir / "missing.mrpack");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The modpack cannot be opened: No such file or directory");
}

// A JSON text of exactly `size` bytes: an empty array padded with spaces.
std::string padded_json(std::size_t size) {
  std::string text(size, ' ');
  text.front() = '[';
  text.back() = ']';
  return text;
}

TEST_F(ModpackCache, AnIndexPastItsCapIsRefusedWhateverItDeclares) {
  constexpr std::uint32_t kCap = 32 * 1024 * 1024;
  const std::string refused = "The modpack's modrinth.index.json is larger than Vantrel can read (32 MB).";
  const std::string over = test::zip_bytes({test::ZipEntry::file("modrinth.index.json", padded_json(kCap + 1))});
  struct Case {
    std::string name;
    std::string bytes;
    std::expected<std::string, std::string> index;
  };
  const std::vector<Case> cases = {
      {"one byte over", over, std::unexpected(refused)},
      {"one byte over, declaring two bytes", test::with_declared_size(over, "modrinth.index.json", 2),
       std::unexpected(refused)},
      {"exactly the cap", test::zip_bytes({test::ZipEntry::file("modrinth.index.json", padded_json(kCap))}), "[]"},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "pack.mrpack", c.bytes);
    auto archive = open_mrpack_archive(dir / "pack.mrpack");
    ASSERT_TRUE(archive.has_value()) << c.name;
    auto read = read_modrinth_index(*archive);
    const std::expected<std::string, std::string> index =
        read ? std::expected<std::string, std::string>(read->dump()) : std::unexpected(read.error());
    EXPECT_EQ(index, c.index) << c.name;
  }
}

TEST_F(ModpackCache, RequirementsOfAPackInTheCache) {
  fs::create_directories(cache());
  test::write_file(cache() / "forge.mrpack", test::mrpack_bytes(test::modpack_index("1.20.1", "forge", "47.2.0")));
  EXPECT_EQ(lookup_modpack_requirements(request((cache() / "forge.mrpack").string())),
            (core::minecraft::ModpackLoaderInfo{"forge", "1.20.1", "47.2.0"}));
  test::write_file(cache() / "bad.mrpack", test::mrpack_bytes({{"dependencies", {{"minecraft", 5}}}}));
  EXPECT_EQ(lookup_modpack_requirements(request((cache() / "bad.mrpack").string())),
            std::unexpected(std::string("the modpack manifest names no Minecraft version")));
}

}  // namespace
}  // namespace vantrel::game::minecraft_modpack
