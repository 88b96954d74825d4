#include "game/minecraft/client/client_mods.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/digest/sha1.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/progress_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

using test::modrinth_host::cdn;

struct ClientModsSync : ::testing::Test {
  test::TempDir dir;
  test::ModrinthFixture modrinth;
  test::ProgressLines log{"Downloading mods ("};

  [[nodiscard]] fs::path instance() const { return dir / "instance"; }
  [[nodiscard]] fs::path mods() const { return instance() / "mods"; }
  [[nodiscard]] fs::path manifest() const { return instance() / ".vantrel-mods.json"; }

  // A jar on the CDN, requested with its digest unless `with_sha1` is false.
  ModFile publish(const std::string &name, bool with_sha1 = true) {
    const std::string bytes = "jar of " + name;
    ModFile mod{.url = modrinth.publish_file(cdn, "/data/p/versions/v/" + name, bytes),
                .filename = name,
                .sha1 = std::nullopt,
                .pinned = false};
    if (with_sha1) mod.sha1 = core::digest::sha1_digest(bytes);
    return mod;
  }
  [[nodiscard]] std::size_t cdn_requests() const { return modrinth.requests_on(cdn).size(); }
  std::expected<std::vector<ResolvedMod>, std::string> sync(const std::vector<ModFile> &requested) {
    return sync_client_mods(instance(), requested, log.sink());
  }
};

TEST_F(ClientModsSync, JarsLandTheManifestIsWrittenAndARerunRequestsNothing) {
  const ModFile a = publish("a.jar");
  const ModFile b = publish("b.jar", false);
  auto resolved = sync({b, a});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, (std::vector<ResolvedMod>{{b, b.url}, {a, a.url}}));
  EXPECT_EQ(test::read_file(mods() / "a.jar"), "jar of a.jar");
  EXPECT_EQ(test::read_file(mods() / "b.jar"), "jar of b.jar");
  const std::string sorted = a.url < b.url ? a.url + "\n" + b.url : b.url + "\n" + a.url;
  EXPECT_EQ(test::read_file(manifest()),
            "{\n  \"managed\": [\n    \"b.jar\",\n    \"a.jar\"\n  ],\n"
            "  \"resolvedSetHash\": \"" +
                core::digest::sha1_digest(sorted) + "\",\n  \"substitutions\": {}\n}");
  EXPECT_EQ(cdn_requests(), 2u);
  EXPECT_EQ(log.said(), std::vector<std::string>{});

  ASSERT_TRUE(sync({b, a}).has_value());
  EXPECT_EQ(cdn_requests(), 2u);
  EXPECT_TRUE(log.all().empty());
}

TEST_F(ClientModsSync, OnlyManagedJarsNoLongerRequestedAreRemoved) {
  const ModFile a = publish("a.jar");
  const ModFile b = publish("b.jar");
  const ModFile upper = publish("X.JAR");
  // The first sync takes the folder over: a jar already there that is not
  // requested goes.
  test::place_file(mods() / "before.jar", "earlier");
  test::place_file(mods() / "notes.txt", "not a jar");
  ASSERT_TRUE(sync({a, b, upper}).has_value());
  EXPECT_EQ(log.said(), std::vector<std::string>{"Removed before.jar, no longer in the server's mods."});

  test::place_file(mods() / "own.jar", "the player's");
  ASSERT_TRUE(sync({a}).has_value());
  std::vector<std::string> said = log.said();
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"Removed X.JAR, no longer in the server's mods.",
                                            "Removed b.jar, no longer in the server's mods."}));
  EXPECT_TRUE(fs::exists(mods() / "a.jar"));
  EXPECT_TRUE(fs::exists(mods() / "own.jar"));
  EXPECT_TRUE(fs::exists(mods() / "notes.txt"));
  EXPECT_FALSE(fs::exists(mods() / "b.jar"));
  EXPECT_FALSE(fs::exists(mods() / "X.JAR"));
}

TEST_F(ClientModsSync, ABadFileNameEndsTheSyncBeforeAnyRequest) {
  const ModFile good = publish("good.jar");
  for (const std::string name : {"../x.jar", "", ".hidden.jar", "sub/x.jar", "sub\\x.jar"}) {
    auto refused = sync({good, ModFile{.url = good.url, .filename = name, .sha1 = std::nullopt, .pinned = false}});
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), name + " is not a mod's file name.");
  }
  EXPECT_EQ(cdn_requests(), 0u);
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(ClientModsSync, AFailedDownloadRemovesNothingAndKeepsTheManifest) {
  const ModFile a = publish("a.jar");
  const ModFile b = publish("b.jar");
  ASSERT_TRUE(sync({a, b}).has_value());
  const std::string before = test::read_file(manifest());

  const ModFile missing{.url = modrinth.url(cdn, "/data/p/versions/v/missing.jar"),
                        .filename = "missing.jar",
                        .sha1 = std::nullopt,
                        .pinned = false};
  const ModFile c = publish("c.jar");
  auto failed = sync({a, missing, c});
  ASSERT_FALSE(failed.has_value());
  // The sync's error is the download's own.
  auto direct = download_checked(missing.url, dir / "direct.jar", std::nullopt, [] { return false; });
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(failed.error(), direct.error());
  EXPECT_TRUE(fs::exists(mods() / "b.jar"));
  EXPECT_EQ(test::read_file(manifest()), before);
  EXPECT_EQ(log.said(), std::vector<std::string>{});
}

TEST_F(ClientModsSync, OneFileRequestedTwiceIsDownloadedOnceAndManagedTwice) {
  const ModFile a = publish("a.jar");
  const ModFile again{.url = a.url + "?again", .filename = "a.jar", .sha1 = std::nullopt, .pinned = false};
  auto resolved = sync({a, again});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->size(), 2u);
  EXPECT_EQ(cdn_requests(), 1u);
  auto meta = read_mods_meta(test::read_file(manifest()));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->managed, (std::vector<std::string>{"a.jar", "a.jar"}));
}

TEST_F(ClientModsSync, APresentFileIsKeptWithoutADigestAndFetchedAgainWhenItsDigestDiffers) {
  const ModFile loose = publish("loose.jar", false);
  const ModFile checked = publish("checked.jar");
  test::place_file(mods() / "loose.jar", "whatever the player has");
  test::place_file(mods() / "checked.jar", "damaged");
  ASSERT_TRUE(sync({loose, checked}).has_value());
  EXPECT_EQ(test::read_file(mods() / "loose.jar"), "whatever the player has");
  EXPECT_EQ(test::read_file(mods() / "checked.jar"), "jar of checked.jar");
  EXPECT_EQ(cdn_requests(), 1u);
}

TEST_F(ClientModsSync, AnUnreadableManifestEndsTheSyncAndTouchesNothing) {
  const ModFile a = publish("a.jar");
  test::place_file(mods() / "own.jar", "the player's");
  test::place_file(mods() / "b.jar", "placed earlier");
  test::place_file(manifest(), "{");
  auto refused = sync({a});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("The mods manifest " + manifest().string() + " cannot be read ("))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("); nothing in mods/ was changed.")) << refused.error();
  EXPECT_TRUE(fs::exists(mods() / "own.jar"));
  EXPECT_TRUE(fs::exists(mods() / "b.jar"));
  EXPECT_FALSE(fs::exists(mods() / "a.jar"));
  EXPECT_EQ(test::read_file(manifest()), "{");
  EXPECT_TRUE(modrinth.requests().empty());
}

TEST_F(ClientModsSync, SubstitutionsHoldWhileTheRequestedSetIsTheSame) {
  const ModFile a = publish("a-2.jar");
  const ModFile older = publish("a-1.jar");
  const ModFile b = publish("b.jar");
  ASSERT_TRUE(sync({a, b}).has_value());
  record_mod_substitution(instance(), a.url, "a-2.jar", older);

  // The same urls in another order: the substitute is what the folder keeps.
  auto resolved = sync({b, a});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, (std::vector<ResolvedMod>{{b, b.url}, {older, a.url}}));
  EXPECT_TRUE(fs::exists(mods() / "a-1.jar"));

  // Another set drops the substitution and removes the substitute's jar.
  ASSERT_TRUE(sync({a}).has_value());
  EXPECT_TRUE(fs::exists(mods() / "a-2.jar"));
  EXPECT_FALSE(fs::exists(mods() / "a-1.jar"));
  auto meta = read_mods_meta(test::read_file(manifest()));
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->substitutions.empty());
}

TEST(ExcludePackMods, RefusesWhatIsNotAFileNameAndRemovesEntriesThemselves) {
  test::TempDir dir;
  const fs::path mods = dir / "mods";
  test::place_file(mods / "a.jar", "a");
  test::place_file(mods / "folder" / "inner.jar", "inner");
  test::place_file(dir / "outside" / "kept.jar", "kept");
  fs::create_directory_symlink(dir / "outside", mods / "link");
  test::ProgressLines log{"Downloading mods ("};
  exclude_pack_mods(dir.path(), {"", ".", "..", "a/b", "q\"\\\n", "missing.jar", "a.jar", "folder", "link"},
                    log.sink());
  EXPECT_EQ(log.all(), (std::vector<std::string>{
                           "Not excluding \"\": not a file name in mods/.",
                           "Not excluding \".\": not a file name in mods/.",
                           "Not excluding \"..\": not a file name in mods/.",
                           "Not excluding \"a/b\": not a file name in mods/.",
                           "Not excluding \"q\\\"\\\\\\n\": not a file name in mods/.",
                           "Excluded the pack's a.jar.",
                           "Excluded the pack's folder.",
                           "Excluded the pack's link.",
                       }));
  EXPECT_FALSE(fs::exists(mods / "a.jar"));
  EXPECT_FALSE(fs::exists(mods / "folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mods / "link")));
  EXPECT_EQ(test::read_file(dir / "outside" / "kept.jar"), "kept");
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
