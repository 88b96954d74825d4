#include "game/minecraft/client/client_mod_compat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/progress_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using test::modrinth_host::cdn;

std::string compat_jar(const std::string &id, const std::string &version, json breaks = json::object()) {
  json metadata = {{"schemaVersion", 1}, {"id", id}, {"version", version}};
  if (!breaks.empty()) metadata["breaks"] = std::move(breaks);
  return test::zip_bytes({test::ZipEntry::file("fabric.mod.json", metadata.dump())});
}

TEST(FabricModJson, ReadsIdVersionAndBreaksOnly) {
  auto info = read_fabric_mod_json(compat_jar("a", "2.0", {{"b", "<2"}, {"c", json::array({"1.0"})}}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "a");
  EXPECT_EQ(info->version, "2.0");
  ASSERT_EQ(info->breaks.size(), 2u);
  EXPECT_EQ(info->breaks.at("b"), json("<2"));
  EXPECT_EQ(info->breaks.at("c"), json::array({"1.0"}));

  auto no_breaks = read_fabric_mod_json(
      test::zip_bytes({test::ZipEntry::file("fabric.mod.json", R"({"id": "a", "version": "1", "breaks": ["b"]})")}));
  ASSERT_TRUE(no_breaks.has_value());
  EXPECT_TRUE(no_breaks->breaks.empty());

  for (const std::string &unreadable : {
           std::string("not a zip"),
           test::zip_bytes({test::ZipEntry::file("quilt.mod.json", R"({"id": "a", "version": "1"})")}),
           test::zip_bytes({test::ZipEntry::file("fabric.mod.json", R"({"id": "a", "version": 1})")}),
           test::zip_bytes({test::ZipEntry::file("fabric.mod.json", R"({"id": "a"})")}),
           test::zip_bytes({test::ZipEntry::file("fabric.mod.json", R"({"id": "a", "version": "1")")}),
           test::zip_bytes({test::ZipEntry::file("fabric.mod.json", R"(["a", "1"])")}),
       }) {
    EXPECT_FALSE(read_fabric_mod_json(unreadable).has_value());
  }
}

TEST(FabricModJson, MetadataPastItsCapIsNotRead) {
  constexpr std::size_t kCap = 1024 * 1024;
  const std::string metadata = R"({"id": "a", "version": "1"})";
  auto padded = [&](std::size_t size) {
    std::string text = metadata;
    text.insert(text.size() - 1, size - text.size(), ' ');
    return test::zip_bytes({test::ZipEntry::file("fabric.mod.json", text)});
  };
  EXPECT_TRUE(read_fabric_mod_json(padded(kCap)).has_value());
  EXPECT_FALSE(read_fabric_mod_json(padded(kCap + 1)).has_value());
  EXPECT_FALSE(read_fabric_mod_json(test::with_declared_size(padded(kCap + 1), "fabric.mod.json", 27)).has_value());
}

struct ClientModCompat : ::testing::Test {
  test::TempDir dir;
  test::ModrinthFixture modrinth;
  test::ProgressLines log{"Downloading mods ("};
  int day = 1;

  [[nodiscard]] fs::path instance() const { return dir / "instance"; }
  [[nodiscard]] fs::path mods() const { return instance() / "mods"; }

  // Publishes a version of a project (each later call is published a day later)
  // whose jar declares `breaks`; the mod file naming it.
  ModFile version(const std::string &project, const std::string &mod_version, json breaks = json::object(),
                  const std::string &type = "release", std::vector<std::string> loaders = {"fabric"}) {
    test::PublishedModVersion published{
        .id = project + "-" + mod_version,
        .project_id = project,
        .version_type = type,
        .loaders = std::move(loaders),
        .files = {{.file_name = project + "-" + mod_version + ".jar",
                   .bytes = compat_jar(project, mod_version, breaks)}},
        .date_published = fmt::format("2024-01-{:02}T00:00:00Z", day++),
    };
    modrinth.publish_version(published);
    return ModFile{.url = modrinth.file_url(published, published.files[0]),
                   .filename = published.files[0].file_name,
                   .sha1 = std::nullopt,
                   .pinned = false};
  }

  std::vector<ResolvedMod> sync(const std::vector<ModFile> &requested) {
    auto resolved = sync_client_mods(instance(), requested, log.sink());
    EXPECT_TRUE(resolved.has_value()) << resolved.error();
    (void)log.said();
    return resolved.value_or(std::vector<ResolvedMod>{});
  }
  void resolve(const std::vector<ResolvedMod> &resolved, const std::string &loader = "fabric") {
    resolve_client_mods(instance(), resolved, loader, "1.20.1", log.sink());
  }
  [[nodiscard]] std::size_t api_requests() const { return modrinth.requests_on(test::modrinth_host::api).size(); }
  [[nodiscard]] bool candidates_left() const {
    const fs::path candidates = instance() / ".vantrel-candidates";
    return fs::exists(candidates) && !fs::is_empty(candidates);
  }
};

TEST_F(ClientModCompat, ABreakingModIsRolledBackAndTheNextSyncKeepsTheOlderRelease) {
  (void)version("a", "1.9");
  const ModFile a = version("a", "2.0", {{"b", "1.0"}});
  const ModFile b = version("b", "1.0");
  resolve(sync({a, b}));
  EXPECT_EQ(log.said(), std::vector<std::string>{"a 2.0 breaks another mod; rolled back to 1.9."});
  EXPECT_TRUE(fs::exists(mods() / "a-1.9.jar"));
  EXPECT_FALSE(fs::exists(mods() / "a-2.0.jar"));
  EXPECT_FALSE(candidates_left());
  auto meta = read_mods_meta(test::read_file(instance() / ".vantrel-mods.json"));
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->substitutions.count(a.url), 1u);
  EXPECT_EQ(meta->substitutions.at(a.url).filename, "a-1.9.jar");
  EXPECT_EQ(meta->managed, (std::vector<std::string>{"b-1.0.jar", "a-1.9.jar"}));

  const std::size_t cdn_before = modrinth.requests_on(cdn).size();
  const std::vector<ResolvedMod> again = sync({a, b});
  EXPECT_EQ(modrinth.requests_on(cdn).size(), cdn_before);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].file.filename, "a-1.9.jar");
  EXPECT_EQ(again[0].requestedUrl, a.url);
  const std::size_t api_before = api_requests();
  resolve(again);
  EXPECT_EQ(log.said(), std::vector<std::string>{});
  EXPECT_EQ(api_requests(), api_before);
}

TEST_F(ClientModCompat, APinnedOrOldestModOnlyGivesTheWarning) {
  (void)version("a", "1.9");
  ModFile pinned = version("a", "2.0", {{"b", "*"}});
  pinned.pinned = true;
  const ModFile b = version("b", "1.0");
  resolve(sync({pinned, b}));
  EXPECT_EQ(log.said(), std::vector<std::string>{"a 2.0 breaks b 1.0; the game will likely refuse to start."});
  EXPECT_EQ(api_requests(), 0u);

  const ModFile oldest = version("c", "1.0", {{"b", ">=1.0"}});
  const std::size_t cdn_before = modrinth.requests_on(cdn).size();
  resolve(sync({oldest, b}));
  EXPECT_EQ(log.said(), std::vector<std::string>{"c 1.0 breaks b 1.0; the game will likely refuse to start."});
  EXPECT_EQ(api_requests(), 1u);
  // Only the sync's own download of c; no candidate was fetched.
  EXPECT_EQ(modrinth.requests_on(cdn).size(), cdn_before + 1);
}

TEST_F(ClientModCompat, OnlyTheThreeReleasesJustBeforeAreTriedAndTheBudgetEndsThePass) {
  for (const char *older : {"1.0", "1.1", "1.2", "1.3"}) (void)version("a", older, {{"b", "*"}});
  (void)version("a", "1.4-beta", json::object(), "beta");
  const ModFile a = version("a", "2.0", {{"b", "*"}});
  const ModFile b = version("b", "1.0");
  resolve(sync({a, b}));
  EXPECT_EQ(log.said(), std::vector<std::string>{"a 2.0 breaks b 1.0; the game will likely refuse to start."});
  for (const char *tried : {"1.3", "1.2", "1.1"}) {
    EXPECT_EQ(modrinth.requests_to(fmt::format("/data/a/versions/a-{0}/a-{0}.jar", tried)).size(), 1u) << tried;
  }
  EXPECT_TRUE(modrinth.requests_to("/data/a/versions/a-1.0/a-1.0.jar").empty());
  EXPECT_TRUE(modrinth.requests_to("/data/a/versions/a-1.4-beta/a-1.4-beta.jar").empty());
  EXPECT_FALSE(candidates_left());

  // Three breaking mods with three breaking releases each: eight candidates,
  // then warnings.
  std::vector<ModFile> requested;
  for (const char *project : {"p", "q", "r"}) {
    for (const char *older : {"1.0", "1.1", "1.2"}) (void)version(project, older, {{"z", "*"}});
    requested.push_back(version(project, "2.0", {{"z", "*"}}));
  }
  requested.push_back(version("z", "1.0"));
  const std::size_t cdn_before = modrinth.requests_on(cdn).size();
  resolve(sync(requested));
  EXPECT_EQ(modrinth.requests_on(cdn).size() - cdn_before, 4u + 8u);
  EXPECT_EQ(log.said(), (std::vector<std::string>{"p 2.0 breaks z 1.0; the game will likely refuse to start.",
                                                  "q 2.0 breaks z 1.0; the game will likely refuse to start.",
                                                  "r 2.0 breaks z 1.0; the game will likely refuse to start."}));
}

TEST_F(ClientModCompat, AQuiltClientTakesFabricReleases) {
  (void)version("a", "1.9", json::object(), "release", {"fabric"});
  const ModFile a = version("a", "2.0", {{"b", "1.0"}}, "release", {"quilt"});
  const ModFile b = version("b", "1.0");
  resolve(sync({a, b}), "quilt");
  EXPECT_EQ(log.said(), std::vector<std::string>{"a 2.0 breaks another mod; rolled back to 1.9."});
}

TEST_F(ClientModCompat, ACandidateThatCannotMoveInLeavesTheOldJar) {
  (void)version("a", "1.9");
  const ModFile a = version("a", "2.0", {{"b", "1.0"}});
  const ModFile b = version("b", "1.0");
  const std::vector<ResolvedMod> resolved = sync({a, b});
  const std::string manifest_before = test::read_file(instance() / ".vantrel-mods.json");
  test::place_file(mods() / "a-1.9.jar" / "occupied", "a folder stands where the candidate would go");
  resolve(resolved);
  EXPECT_EQ(log.said(), std::vector<std::string>{"a 2.0 breaks b 1.0; the game will likely refuse to start."});
  EXPECT_TRUE(fs::exists(mods() / "a-2.0.jar"));
  EXPECT_EQ(test::read_file(instance() / ".vantrel-mods.json"), manifest_before);
  EXPECT_FALSE(candidates_left());
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
