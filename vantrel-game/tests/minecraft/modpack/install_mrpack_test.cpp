#include "game/minecraft/modpack/install_mrpack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "game/minecraft/modpack/modpack_staging.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PublishedModFile;
using test::PublishedModVersion;
using test::ZipEntry;

struct ModpackLogLines {
  std::mutex lock;  // guards lines
  std::vector<std::string> lines;
  minecraft_install::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    };
  }
  [[nodiscard]] bool has(std::string_view line) {
    std::lock_guard guard(lock);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// One mod of the pack: published on Modrinth, and listed in the pack's index.
struct PackMod {
  PublishedModVersion version;
  std::string path;  // in the index
};

struct ModpackInstall : ::testing::Test {
  test::ModrinthFixture modrinth;
  test::TempDir dir;
  ModpackLogLines log;
  minecraft_install::CancelCheck never = [] { return false; };

  [[nodiscard]] fs::path server() const { return dir / "server"; }
  ModpackInstall() { fs::create_directories(dir / "server"); }

  PackMod mod(const std::string& project, const std::string& file, const std::string& environment = "*",
              const std::vector<std::string>& jar_depends = {}, const std::vector<std::string>& required = {}) {
    PackMod m;
    m.version.id = "v-" + project;
    m.version.project_id = project;
    m.version.required_dependencies = required;
    m.version.files = {
        PublishedModFile{.file_name = file, .bytes = test::fabric_mod_jar(project, environment, jar_depends)}};
    m.path = "mods/" + file;
    return m;
  }

  // The index entry of a mod, with both digests and its CDN address unless told otherwise.
  json index_entry(const PackMod& m, std::vector<std::string> downloads = {}, bool sha1 = true) {
    const PublishedModFile& file = m.version.files[0];
    json hashes = {{"sha512", test::sha512_hex(file.bytes)}};
    if (sha1) hashes["sha1"] = core::digest::sha1_digest(file.bytes);
    if (downloads.empty()) downloads.push_back(modrinth.file_url(m.version, file));
    return {{"path", m.path}, {"hashes", hashes}, {"downloads", downloads}, {"fileSize", file.bytes.size()}};
  }

  // Publishes the pack itself as version "PACKv1" of the page "test-pack".
  std::string publish_pack(const json& files, const std::vector<ZipEntry>& overrides = {}) {
    PublishedModVersion pack{.id = "PACKv1", .project_id = "PACKPRJ"};
    pack.files = {PublishedModFile{
        .file_name = "test-pack.mrpack",
        .bytes = test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11", files), overrides)}};
    modrinth.publish_version(pack, {"test-pack"});
    return "https://modrinth.com/modpack/test-pack";
  }

  protocol::ModpackRequest request(std::string modpack) const {
    protocol::ModpackRequest r;
    r.modpack = std::move(modpack);
    r.cache_dir = dir / "cache";
    return r;
  }

  [[nodiscard]] std::size_t fetched(const PackMod& m) const {
    return modrinth
        .requests_to("/data/" + m.version.project_id + "/versions/" + m.version.id + "/" + m.version.files[0].file_name)
        .size();
  }
};

TEST_F(ModpackInstall, InstallsThePacksServerModsCheckedAndRecordsThem) {
  // a needs lib (client-only on Modrinth, kept for a); zoom is client-only and goes; lib's own
  // metadata needs a mod no jar provides, so it is pruned after the downloads.
  const PackMod a = mod("AAAA", "a.jar", "*", {}, {"LIBB"});
  const PackMod lib = mod("LIBB", "lib.jar", "client", {"missing-mod"});
  const PackMod zoom = mod("ZOOM", "zoom.jar", "client");
  const PackMod existing = mod("EXST", "existing.jar");
  const PackMod odd = mod("ODDD", "a:b.jar");
  const PackMod elsewhere = mod("ELSE", "elsewhere.jar");
  for (const PackMod* m : {&a, &lib, &zoom, &existing, &odd, &elsewhere}) {
    modrinth.publish_version(m->version);
    modrinth.publish_hash(test::sha512_hex(m->version.files[0].bytes), m->version);
  }
  modrinth.publish_project("AAAA", "a");
  modrinth.publish_project("LIBB", "lib", "unsupported");
  modrinth.publish_project("ZOOM", "zoom", "unsupported");
  const std::string foreign = modrinth.publish_file(test::modrinth_host::elsewhere, "/elsewhere.jar", "x");
  fs::create_directories(server() / "mods");
  test::write_file(server() / "mods/existing.jar", "an older copy");
  test::write_file(server() / "mods/zoom.jar", "a client-only copy from before");

  json files = json::array({index_entry(a), index_entry(lib), index_entry(zoom), index_entry(existing),
                            index_entry(odd), index_entry(elsewhere, {foreign})});
  files.push_back({{"path", "resourcepacks/faithful.zip"},
                   {"hashes", {{"sha1", std::string(40, 'a')}}},
                   {"downloads", {modrinth.url(test::modrinth_host::cdn, "/data/RP/versions/1/faithful.zip")}}});
  const std::string link = publish_pack(files);
  modrinth.fail_next("/v2/version_files", {503, 503});

  auto installed = install_mrpack(server(), request(link), log.sink(), never);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, (ModpackLoaderInfo{"fabric", "1.20.1", "0.15.11"}));

  EXPECT_EQ(log.lines.at(0), "[Modpack] Resolving modpack: " + link);
  for (std::string_view line : {
           "[Modpack] Modpack requires MC 1.20.1 with fabric 0.15.11",
           "[Modpack] Excluding 1 client-only mod; keeping 1 that server mods require",
           "[Modpack] Excluding client-only mod: mods/zoom.jar",
           "[Modpack] Skipping mods/elsewhere.jar: it has no download address Vantrel accepts.",
           "[Modpack] Extracting overrides...",
           "[Modpack] Downloading mod: a.jar",
           "[Modpack] Downloading mod: lib.jar",
           "[Modpack] Skipping a mod with the file name \"a:b.jar\".",
           "[Modpack] Pruning client-only mod lib.jar: a mod it requires is not installed server-side",
       }) {
    EXPECT_TRUE(log.has(line)) << line << "\n" << ::testing::PrintToString(log.lines);
  }

  // One hash lookup, posted three times through two 503s with the fetcher's pauses.
  const auto posts = modrinth.requests_to("/v2/version_files");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].method, "POST");
  const json body = json::parse(posts[0].body);
  EXPECT_EQ(body["algorithm"], "sha512");
  EXPECT_EQ(body["hashes"].size(), 6u);
  EXPECT_TRUE(std::is_sorted(body["hashes"].begin(), body["hashes"].end()));
  EXPECT_EQ(modrinth.pauses(),
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)}));

  EXPECT_EQ(test::read_file(server() / "mods/a.jar"), a.version.files[0].bytes);
  EXPECT_FALSE(fs::exists(server() / "mods/lib.jar"));
  EXPECT_FALSE(fs::exists(server() / "mods/zoom.jar"));
  EXPECT_EQ(test::read_file(server() / "mods/existing.jar"), "an older copy");
  EXPECT_EQ(fetched(existing), 0u);
  EXPECT_EQ(fetched(zoom), 0u);
  EXPECT_EQ(fetched(odd), 0u);
  EXPECT_TRUE(modrinth.requests_on(test::modrinth_host::elsewhere).empty());
  EXPECT_TRUE(modrinth.requests_to("/data/RP/versions/1/faithful.zip").empty());

  const json record = json::parse(test::read_file(server() / ".vantrel-loader.json"));
  EXPECT_EQ(record["modpackFiles"], json({"a.jar", "existing.jar", "a:b.jar"}));
  EXPECT_EQ(record["modpackProjects"], json({"AAAA", "ELSE", "EXST", "LIBB", "ODDD"}));
}

TEST_F(ModpackInstall, AModThatArrivesDamagedEndsTheInstallWithTheFetchersText) {
  PackMod a = mod("AAAA", "a.jar");
  a.version.files[0].bytes = test::fabric_mod_jar("a-but-different");
  modrinth.publish_version(a.version);
  PackMod listed = mod("AAAA", "a.jar");  // the index's digest is of other bytes
  const std::string link =
      publish_pack(json::array({index_entry(listed, {modrinth.file_url(a.version, a.version.files[0])})}));
  auto installed = install_mrpack(server(), request(link), log.sink(), never);
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().find("kept arriving damaged (checksum mismatch)") != std::string::npos)
      << installed.error();
  EXPECT_FALSE(fs::exists(server() / "mods/a.jar"));
  EXPECT_FALSE(fs::exists(server() / ".vantrel-loader.json"));
}

// The owner's server as it was before a pack install that cannot download its first mod
// (a pack file of the cache, as without a connection), and after the same install once it
// can: the pack's settings and operators, but neither its world nor what the owner
// excluded.
TEST_F(ModpackInstall, AFailedInstallChangesNothingAndADoneOneKeepsTheWorldAndTheExcludedFiles) {
  test::write_file(server() / "server.properties", "motd=Mine\n");
  test::write_file(server() / "ops.json", R"([{"name":"owner"}])");
  fs::create_directories(server() / "world/region");
  test::write_file(server() / "world/level.dat", "my level");
  test::write_file(server() / "whitelist.json", R"([{"name":"friend"}])");
  fs::create_directories(server() / "config");
  test::write_file(server() / "config/mymod.toml", "mine = true");
  fs::create_directories(server() / "mods");
  test::write_file(server() / "mods/own.jar", "a mod of the owner's");

  const PackMod a = mod("AAAA", "a.jar");  // published only for the second install
  fs::create_directories(dir / "cache");
  const fs::path pack = dir / "cache" / "pack.mrpack";
  test::write_file(
      pack, test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11", json::array({index_entry(a)})),
                               {ZipEntry::file("overrides/server.properties", "motd=The pack\n"),
                                ZipEntry::file("overrides/ops.json", "[]"),
                                ZipEntry::file("overrides/world/level.dat", "the pack's level"),
                                ZipEntry::file("overrides/whitelist.json", "[]"),
                                ZipEntry::file("overrides/config/mymod.toml", "pack = true"),
                                ZipEntry::file("overrides/config/other.toml", "other = true")}));
  auto req = request(pack.string());
  req.overrides_exclusions = "whitelist.json,config/mymod.toml";

  const auto before = test::tree_snapshot(server());
  auto failed = install_mrpack(server(), req, log.sink(), never);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(HTTP 404)"), std::string::npos) << failed.error();
  EXPECT_EQ(test::tree_snapshot(server()), before);

  modrinth.publish_version(a.version);
  auto installed = install_mrpack(server(), req, log.sink(), never);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(test::read_file(server() / "server.properties"), "motd=The pack\nlevel-name=world\n");
  EXPECT_EQ(test::read_file(server() / "ops.json"), "[]");
  EXPECT_EQ(test::read_file(server() / "world/level.dat"), "my level");
  EXPECT_EQ(test::read_file(server() / "whitelist.json"), R"([{"name":"friend"}])");
  EXPECT_EQ(test::read_file(server() / "config/mymod.toml"), "mine = true");
  EXPECT_EQ(test::read_file(server() / "config/other.toml"), "other = true");
  EXPECT_EQ(test::read_file(server() / "mods/a.jar"), a.version.files[0].bytes);
  EXPECT_EQ(test::read_file(server() / "mods/own.jar"), "a mod of the owner's");
  EXPECT_FALSE(fs::exists(server() / kModpackStagingFolder));
  EXPECT_TRUE(log.has("[Modpack] Keeping the server's world: the modpack's world/ is not copied."));
}

// A prepared pack changes nothing but its staging folder, which goes with it unplaced;
// what an install killed on the way left there goes when the next one begins; a mod the
// server gained after the pack was prepared (the same install's own mods) is kept over the
// pack's copy when it is placed.
TEST_F(ModpackInstall, APreparedPackChangesNothingUntilItIsPlaced) {
  const PackMod a = mod("AAAA", "a.jar");
  const PackMod b = mod("BBBB", "b.jar");
  modrinth.publish_version(a.version);
  modrinth.publish_version(b.version);
  const std::string link = publish_pack(json::array({index_entry(a), index_entry(b)}),
                                        {ZipEntry::file("overrides/config/pack.toml", "pack = true")});
  test::write_file(server() / "server.properties", "motd=Mine\n");
  const auto before = test::tree_snapshot(server());
  const fs::path staging = server() / kModpackStagingFolder;
  fs::create_directories(staging / "mods");
  test::write_file(staging / "mods/half.jar", "left by an install that was killed");
  auto outside_staging = [&] {
    auto entries = test::tree_snapshot(server());
    std::erase_if(entries, [](const auto& entry) { return entry.first.starts_with(kModpackStagingFolder); });
    return entries;
  };

  {
    auto prepared = prepare_mrpack(server(), request(link), log.sink(), never);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->info().loader, "fabric");
    EXPECT_EQ(prepared->incoming().files, (std::vector<std::string>{"a.jar", "b.jar"}));
    EXPECT_EQ(prepared->incoming().new_jars, (std::vector<std::string>{"a.jar", "b.jar"}));
    EXPECT_EQ(outside_staging(), before);
    EXPECT_FALSE(fs::exists(staging / "mods/half.jar"));
    EXPECT_EQ(test::read_file(staging / "mods/a.jar"), a.version.files[0].bytes);
  }
  EXPECT_EQ(test::tree_snapshot(server()), before);

  auto prepared = prepare_mrpack(server(), request(link), log.sink(), never);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  fs::create_directories(server() / "mods");
  test::write_file(server() / "mods/b.jar", "fetched by the install's own mods");
  ASSERT_TRUE(place_mrpack(std::move(*prepared), log.sink()).has_value());
  EXPECT_EQ(test::read_file(server() / "config/pack.toml"), "pack = true");
  EXPECT_EQ(test::read_file(server() / "mods/a.jar"), a.version.files[0].bytes);
  EXPECT_EQ(test::read_file(server() / "mods/b.jar"), "fetched by the install's own mods");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(json::parse(test::read_file(server() / ".vantrel-loader.json"))["modpackFiles"],
            json::array({"a.jar", "b.jar"}));
}

TEST_F(ModpackInstall, AModWithOnlyASha512IsCheckedAgainstIt) {
  const PackMod a = mod("AAAA", "a.jar");
  modrinth.publish_version(a.version);
  const std::string link = publish_pack(json::array({index_entry(a, {}, false)}));
  ASSERT_TRUE(install_mrpack(server(), request(link), log.sink(), never).has_value());
  EXPECT_EQ(test::read_file(server() / "mods/a.jar"), a.version.files[0].bytes);
}

TEST_F(ModpackInstall, AHashLookupModrinthNeverAnswersIsLoggedAndTheInstallGoesOn) {
  const PackMod a = mod("AAAA", "a.jar");
  modrinth.publish_version(a.version);
  const std::string link = publish_pack(json::array({index_entry(a)}));
  modrinth.fail_next("/v2/version_files", {503, 503, 503, 503});
  ASSERT_TRUE(install_mrpack(server(), request(link), log.sink(), never).has_value());
  const std::string host = fmt::format("{}:{}", test::modrinth_host::api, modrinth.http().port());
  EXPECT_TRUE(
      log.has(fmt::format("[Modpack] Modrinth did not answer {}/version_files: {} could not be reached. Check "
                          "your internet connection and try again.",
                          modrinth.api_base(), host)))
      << ::testing::PrintToString(log.lines);
  EXPECT_EQ(modrinth.requests_to("/v2/version_files").size(), 4u);
  EXPECT_TRUE(fs::exists(server() / "mods/a.jar"));
}

TEST_F(ModpackInstall, OverridesGeyserAndPruningFollowTheRequest) {
  const PackMod a = mod("AAAA", "a.jar");
  // Client-side by its own metadata and lacking what it requires: a pruning candidate.
  const PackMod needy = mod("NEED", "needy.jar", "client", {"gone"});
  modrinth.publish_version(a.version);
  modrinth.publish_version(needy.version);
  fs::create_directories(server() / "config/voicechat");
  test::write_file(server() / "config/voicechat/voicechat-server.properties", "port=24454\n");
  test::write_file(server() / "server.jar", "the server's own");
  const std::string link =
      publish_pack(json::array({index_entry(a), index_entry(needy)}),
                   {ZipEntry::file("overrides/config/voicechat/voicechat-server.properties", "port=1\nmax=2\n"),
                    ZipEntry::file("overrides/mods/client.jar", test::fabric_mod_jar("clientmod", "client", {"gone"})),
                    ZipEntry::file("overrides/mods/server.jar", test::fabric_mod_jar("servermod", "*", {"gone"}))});
  auto req = request(link);
  req.overrides_exclusions = "mods/server.jar";
  req.no_auto_fix = true;
  req.geyser_config =
      protocol::GeyserConfig{"plugins/Geyser/config.yml", {{{"bedrock", "port"}, core::json::Box(json(19132))}}};
  // The override jar search answers nothing.
  ASSERT_TRUE(install_mrpack(server(), req, log.sink(), never).has_value()) << ::testing::PrintToString(log.lines);

  EXPECT_TRUE(log.has("[Modpack] Excluding override client.jar (client-only)"));
  EXPECT_TRUE(log.has("[Modpack] Excluding override server.jar (MODRINTH_OVERRIDES_EXCLUSIONS)"));
  EXPECT_TRUE(log.has("[Modpack] Excluding client-only override mod: mods/client.jar"));
  EXPECT_EQ(test::read_file(server() / "server.jar"), "the server's own");
  EXPECT_FALSE(fs::exists(server() / "mods/client.jar"));
  EXPECT_EQ(test::read_file(server() / "config/voicechat/voicechat-server.properties"), "port=24454\nmax=2\n");
  EXPECT_EQ(test::read_file(server() / "plugins/Geyser/config.yml"), "bedrock:\n  port: 19132\n");
  // With the automatic fixes off nothing is pruned, though "needy" lacks what it requires.
  EXPECT_TRUE(fs::exists(server() / "mods/needy.jar"));
  for (const std::string& line : log.lines) EXPECT_FALSE(line.starts_with("[Modpack] Pruning")) << line;
}

TEST_F(ModpackInstall, CancellingDuringALookupEndsTheInstall) {
  const PackMod a = mod("AAAA", "a.jar");
  modrinth.publish_version(a.version);
  const std::string link = publish_pack(json::array({index_entry(a)}));
  modrinth.delay("/v2/version_files", std::chrono::milliseconds(500));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Cancels once the hash lookup is on its way (the fixture holds its answer back).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (modrinth.requests_to("/v2/version_files").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel = true;
  });
  auto installed = install_mrpack(server(), request(link), log.sink(), [&] { return cancel.load(); });
  canceller.join();
  EXPECT_EQ(installed, std::unexpected(std::string("The modpack install was cancelled.")));
  EXPECT_FALSE(fs::exists(server() / "mods/a.jar"));
}

TEST_F(ModpackInstall, APlannerDownloadIsRefusedUnfetched) {
  const std::string url = modrinth.publish_file(test::modrinth_host::cdn, "/data/X/versions/1/x.jar", "x");
  const std::vector<core::minecraft::PlannerRequest> requests{
      {core::minecraft::PlannerRequest::Download{"p1", url, "x.jar", std::nullopt}},
  };
  const auto replies = answer_modpack_requests(requests, log.sink(), never);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (core::minecraft::PlannerReply{"p1", "A modpack lookup never downloads.", std::nullopt}));
  EXPECT_TRUE(modrinth.requests().empty());
}

}  // namespace
}  // namespace vantrel::game::minecraft_modpack
