#include "game/minecraft/client/client_modpack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/progress_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using test::modrinth_host::cdn;

TEST(ClientModpackRequirements, TheMinecraftVersionAndTheFirstNamedLoader) {
  struct Case {
    std::string index;
    std::optional<ModpackRequirements> wanted;  // none: "The modpack names no Minecraft version."
  };
  const Case cases[] = {
      {R"({"game": "minecraft"})", std::nullopt},
      {R"({"dependencies": {"minecraft": ""}})", std::nullopt},
      {R"({"dependencies": {"minecraft": 1}})", std::nullopt},
      {R"({"dependencies": {"minecraft": "1.20.1", "forge": "47.2.0", "fabric-loader": "0.15.11"}})",
       ModpackRequirements{"fabric", "1.20.1", "0.15.11"}},
      {R"({"dependencies": {"minecraft": "1.20.1"}})", ModpackRequirements{"vanilla", "1.20.1", std::nullopt}},
      {R"({"dependencies": {"minecraft": "1.20.1", "fabric-loader": "", "quilt-loader": 5, "neoforge": "47.1"}})",
       ModpackRequirements{"neoforge", "1.20.1", "47.1"}},
      {R"({"dependencies": {"minecraft": "1.21", "quilt-loader": "0.26"}})",
       ModpackRequirements{"quilt", "1.21", "0.26"}},
  };
  for (const Case &c : cases) {
    auto got = modpack_requirements(json::parse(c.index));
    if (c.wanted) {
      ASSERT_TRUE(got.has_value()) << c.index;
      EXPECT_EQ(*got, *c.wanted) << c.index;
    } else {
      ASSERT_FALSE(got.has_value()) << c.index;
      EXPECT_EQ(got.error(), "The modpack names no Minecraft version.");
    }
  }
}

TEST(ModpackEntries, OverridesStayInsideAndOnlyUnsupportedClientFilesAreLeftOut) {
  const fs::path instance = "/i";
  struct Case {
    std::string name;
    std::optional<fs::path> target;
  };
  const Case cases[] = {
      {"overrides/config/a.txt", "/i/config/a.txt"},
      {"client-overrides/options.txt", "/i/options.txt"},
      {"overrides/config//./b.txt", "/i/config/b.txt"},
      {"overrides/config/", "/i/config"},
      {"overrides/", std::nullopt},
      {"overrides//", std::nullopt},
      {"overrides/../x", std::nullopt},
      {"overrides/a/../../x", std::nullopt},
      {"overrides/./x", std::nullopt},
      {"overrides//abs", std::nullopt},
      {"server-overrides/x", std::nullopt},
      {"Overrides/x", std::nullopt},
  };
  for (const Case &c : cases) {
    auto file = modpack_override_file(c.name, instance);
    ASSERT_EQ(file.has_value(), c.target.has_value()) << c.name;
    if (file) {
      EXPECT_EQ(file->target, *c.target) << c.name;
      EXPECT_EQ(file->entryName, c.name);
    }
  }

  EXPECT_FALSE(modpack_file_for_client(json::parse(R"({"env": {"client": "unsupported"}})")));
  for (const char *kept : {R"({})", R"({"env": {}})", R"({"env": {"client": "required"}})",
                           R"({"env": {"client": ["unsupported"]}})", R"({"env": "unsupported"})", R"("x")"}) {
    EXPECT_TRUE(modpack_file_for_client(json::parse(kept))) << kept;
  }
}

struct ClientModpackInstall : ::testing::Test {
  test::TempDir dir;
  test::ModrinthFixture modrinth;
  test::ProgressLines log{"Checking modpack files ("};

  [[nodiscard]] fs::path base() const { return dir / "base"; }
  [[nodiscard]] fs::path instance() const { return dir / "instance"; }

  // A listed file served on the CDN.
  json listed(const std::string &path, const std::string &bytes) {
    const std::string address =
        modrinth.publish_file(cdn, "/data/pack/versions/1/" + fs::path(path).filename().string(), bytes);
    return {{"path", path}, {"hashes", {{"sha1", core::digest::sha1_digest(bytes)}}}, {"downloads", {address}}};
  }
  // The pack as a local file in the modpack cache.
  std::string write_pack(json files, const std::vector<test::ZipEntry> &entries = {}) {
    const fs::path pack = base() / "modpacks" / "local.mrpack";
    test::place_file(
        pack, test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11", std::move(files)), entries));
    return pack.string();
  }
  std::expected<ModpackRequirements, std::string> install(const std::string &pack) {
    auto opened = open_client_modpack(pack, base(), log.sink());
    if (!opened) return std::unexpected(std::move(opened.error()));
    return install_client_modpack(*opened, instance(), log.sink());
  }
};

TEST_F(ClientModpackInstall, FilesAreCheckedStaleModsPrunedOverridesCopiedAndARerunIsUpToDate) {
  json files = json::array(
      {listed("mods/a.jar", "mod a"), listed("mods/sub/d.jar", "mod d"), listed("resourcepacks/r.zip", "pack r")});
  // A second entry for one target (empty parts ignored) is never checked: the
  // first wins.
  files.push_back({{"path", "mods//a.jar"},
                   {"hashes", {{"sha1", core::digest::sha1_digest("duplicate")}}},
                   {"downloads", {modrinth.url(cdn, "/data/pack/versions/1/duplicate.jar")}}});
  json server_only = listed("mods/server-only.jar", "server only");
  server_only["env"] = {{"client", "unsupported"}, {"server", "required"}};
  files.push_back(server_only);
  files.push_back(listed("../evil.jar", "evil"));
  const std::string pack = write_pack(
      files, {test::ZipEntry::folder("overrides/"), test::ZipEntry::file("overrides/config/opts.txt", "first"),
              test::ZipEntry::file("client-overrides/config/opts.txt", "second"),
              test::ZipEntry::file("overrides/../x.txt", "escaped"),
              test::ZipEntry::file("overrides/mods/extra.jar", "override jar")});
  test::place_file(instance() / "mods" / "stale.jar", "stale");
  test::place_file(instance() / "mods" / "server-only.jar", "server only");
  test::place_file(instance() / "mods" / "old-folder" / "x.jar", "old");
  test::place_file(instance() / "config" / "player.txt", "kept");

  auto first = install(pack);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (ModpackRequirements{"fabric", "1.20.1", "0.15.11"}));
  EXPECT_EQ(log.said(),
            (std::vector<std::string>{"[Modpack] Using local modpack file.",
                                      "The modpack lists a file outside the instance; skipped: ../evil.jar",
                                      "Checking the modpack's 3 files...", "Downloaded 3 of the modpack's 3 files."}));
  EXPECT_EQ(test::read_file(instance() / "mods" / "a.jar"), "mod a");
  EXPECT_EQ(test::read_file(instance() / "mods" / "sub" / "d.jar"), "mod d");
  EXPECT_EQ(test::read_file(instance() / "resourcepacks" / "r.zip"), "pack r");
  EXPECT_EQ(test::read_file(instance() / "config" / "opts.txt"), "second");
  EXPECT_EQ(test::read_file(instance() / "config" / "player.txt"), "kept");
  EXPECT_EQ(test::read_file(instance() / "mods" / "extra.jar"), "override jar");
  EXPECT_FALSE(fs::exists(instance() / "mods" / "stale.jar"));
  EXPECT_FALSE(fs::exists(instance() / "mods" / "server-only.jar"));
  EXPECT_FALSE(fs::exists(instance() / "mods" / "old-folder"));
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
  EXPECT_FALSE(fs::exists(dir / "evil.jar"));
  EXPECT_TRUE(modrinth.requests_to("/data/pack/versions/1/server-only.jar").empty());
  const std::size_t fetched = modrinth.requests_on(cdn).size();
  EXPECT_EQ(fetched, 3u);

  test::place_file(instance() / "config" / "opts.txt", "changed by the player");
  auto second = install(pack);
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto said = log.said();
  EXPECT_EQ(said.back(), "The modpack's 3 files are up to date.");
  EXPECT_EQ(modrinth.requests_on(cdn).size(), fetched);
  EXPECT_EQ(test::read_file(instance() / "mods" / "sub" / "d.jar"), "mod d");
  EXPECT_EQ(test::read_file(instance() / "config" / "opts.txt"), "second");
}

TEST_F(ClientModpackInstall, AFileWithoutACheckableSourceEndsTheInstall) {
  const std::string bytes = "mod a";
  const std::string sha1 = core::digest::sha1_digest(bytes);
  const std::string on_cdn = modrinth.publish_file(cdn, "/data/p/versions/1/a.jar", bytes);
  const std::string plain = "http://" + std::string(cdn) + on_cdn.substr(on_cdn.find(':', 6));
  const std::string elsewhere =
      modrinth.publish_file(test::modrinth_host::elsewhere, "/data/p/versions/1/a.jar", bytes);
  struct Case {
    json entry;
    std::string error;
  };
  const Case cases[] = {
      {{{"path", "mods/a.jar"}, {"hashes", {{"sha1", sha1}}}, {"downloads", {plain}}},
       "The modpack lists no download for a file from a place Modrinth "
       "allows."},
      {{{"path", "mods/a.jar"}, {"hashes", {{"sha1", sha1}}}, {"downloads", {elsewhere, 5}}},
       "The modpack lists no download for a file from a place Modrinth "
       "allows."},
      {{{"path", "mods/a.jar"}, {"hashes", {{"sha512", "00"}}}, {"downloads", {on_cdn}}},
       "The modpack does not say what one of its files should be, so it was "
       "not installed."},
  };
  for (const Case &c : cases) {
    const std::string pack = write_pack(json::array({c.entry}), {test::ZipEntry::file("overrides/o.txt", "o")});
    auto failed = install(pack);
    ASSERT_FALSE(failed.has_value()) << c.entry.dump();
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_FALSE(fs::exists(instance() / "o.txt")) << "overrides are not copied after a failure";
  }
  EXPECT_TRUE(modrinth.requests().empty());

  // Nothing else in the pack: no files, one worker, the overrides still copied.
  auto empty = install(write_pack(json::array(), {test::ZipEntry::file("overrides/o.txt", "o")}));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(log.said().back(), "The modpack's 0 files are up to date.");
  EXPECT_EQ(test::read_file(instance() / "o.txt"), "o");
}

TEST_F(ClientModpackInstall, NothingLandsThroughALinkOutOfTheInstance) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(instance());
  fs::create_directory_symlink(outside, instance() / "config");
  test::place_file(outside / "target.txt", "outside file");
  fs::create_symlink(outside / "target.txt", instance() / "linked.txt");

  const std::string pack = write_pack(json::array({listed("config/listed.txt", "listed"), listed("kept.txt", "kept")}),
                                      {test::ZipEntry::file("overrides/config/override.txt", "override"),
                                       test::ZipEntry::file("overrides/linked.txt", "replaced")});
  auto installed = install(pack);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const auto said = log.said();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "The modpack lists a file outside the instance; skipped: "
                      "config/listed.txt"),
            said.end());
  EXPECT_EQ(test::read_file(instance() / "kept.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(test::read_file(outside / "target.txt"), "outside file");
  // The link itself was replaced by the override.
  EXPECT_FALSE(fs::is_symlink(instance() / "linked.txt"));
  EXPECT_EQ(test::read_file(instance() / "linked.txt"), "replaced");
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
