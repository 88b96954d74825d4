#include "game/minecraft/modpack/modpack_overrides.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

struct OverridesFolder : ::testing::Test {
  test::TempDir dir;
  std::vector<std::string> log;
  minecraft_install::LogSink sink = [this](std::string_view line) { log.emplace_back(line); };

  [[nodiscard]] fs::path server() const { return dir / "server"; }
  OverridesFolder() { fs::create_directories(dir / "server"); }

  MrpackArchive pack(const std::vector<ZipEntry>& entries) {
    test::write_file(dir / "pack.mrpack", test::mrpack_bytes(test::modpack_index("1.20.1"), entries));
    auto archive = open_mrpack_archive(dir / "pack.mrpack");
    EXPECT_TRUE(archive.has_value());
    return std::move(*archive);
  }

  // Stages the overrides, then puts them in place, as an install does; the staging folder
  // is gone afterwards either way.
  std::expected<void, std::string> copy_overrides(const MrpackArchive& archive, std::string_view exclusions,
                                                  bool custom_icon, const std::vector<std::string>& client_only) {
    std::expected<void, std::string> copied;
    {
      auto staging = ModpackStaging::make(server());
      if (!staging) return std::unexpected(staging.error());
      auto staged = stage_modpack_overrides(archive, server(), *staging, exclusions, custom_icon, client_only, sink);
      copied = staged ? place_modpack_overrides(*staged, server(), *staging, sink)
                      : std::expected<void, std::string>(std::unexpected(staged.error()));
    }
    EXPECT_FALSE(fs::exists(server() / kModpackStagingFolder));
    return copied;
  }
};

TEST_F(OverridesFolder, CopiesOnlyWhatAPackMayPlace) {
  test::write_file(server() / "eula.txt", "eula=true\n");
  test::write_file(server() / "server.jar", "the server's own");
  test::write_file(server() / "server-icon.png", "the server's icon");
  fs::create_directories(server() / "config/voicechat");
  test::write_file(server() / "config/a.toml", "mine");
  test::write_file(server() / "config/voicechat/voicechat-server.properties",
                   "port=24454\r\nvoice_host=voice.example\nmax_voice_distance=48\n");
  fs::create_directories(server() / "mods");
  test::write_file(server() / "mods/x.jar", "an earlier client-only copy");

  const MrpackArchive archive = pack({
      ZipEntry::file("overrides/../eula.txt", "eula=false"),
      ZipEntry::file("overrides/eula.txt", "eula=false"),
      ZipEntry::file("overrides/run.sh", "#!/bin/sh\nrm -rf ~"),
      ZipEntry::file("overrides/C:/x.txt", "drive"),
      ZipEntry::file("overrides/./config/b.toml", "b"),
      ZipEntry::file("overrides\\config\\sub\\c.toml", "c"),
      ZipEntry::file("overrides/config/a.toml", "pack's a"),
      ZipEntry::file("overrides/config/sub/a.toml", "pack's deeper a"),
      ZipEntry::file("overrides/logs/latest.log", "log"),
      ZipEntry::file("overrides/server-icon.png", "the pack's icon"),
      ZipEntry::file("overrides/config/voicechat/voicechat-server.properties",
                     "# Simple Voice Chat\r\nport=24455\r\nvoice_host=\r\nmax_voice_distance=32\r\nbind_address"),
      ZipEntry::file("overrides/mods/x.jar", "client-only"),
      ZipEntry::file("overrides/mods/server.jar", "client-only too"),
      ZipEntry::file("overrides/mods/kept.jar", "server mod"),
      ZipEntry::folder("overrides/empty/"),
      ZipEntry::file("overrides/", ""),
      ZipEntry::file("overrides/.", "dot"),
      ZipEntry::file("other/config/z.toml", "not an override"),
  });
  ASSERT_TRUE(copy_overrides(archive, "config/*.toml,   ,**/*.log", true, {"x.jar", "server.jar"}));

  EXPECT_EQ(log, (std::vector<std::string>{
                     "[Modpack] Skipping override that escapes the server directory: overrides/../eula.txt",
                     "[Modpack] Skipping eula.txt: a modpack does not decide how the server is started.",
                     "[Modpack] Skipping run.sh: a modpack does not decide how the server is started.",
                     "[Modpack] Skipping override that escapes the server directory: overrides/C:/x.txt",
                     "[Modpack] Excluding override (MODRINTH_OVERRIDES_EXCLUSIONS): config/b.toml",
                     "[Modpack] Excluding override (MODRINTH_OVERRIDES_EXCLUSIONS): config/a.toml",
                     "[Modpack] Excluding override (MODRINTH_OVERRIDES_EXCLUSIONS): logs/latest.log",
                     "[Modpack] Keeping the server's own icon over the modpack's",
                     "[Modpack] Excluding client-only override mod: mods/x.jar",
                     "[Modpack] Excluding client-only override mod: mods/server.jar",
                     "[Modpack] Skipping override that escapes the server directory: overrides/.",
                 }));
  EXPECT_EQ(test::read_file(server() / "eula.txt"), "eula=true\n");
  EXPECT_EQ(test::read_file(server() / "server.jar"), "the server's own");
  EXPECT_EQ(test::read_file(server() / "server-icon.png"), "the server's icon");
  // What the user excluded is neither replaced nor removed.
  EXPECT_EQ(test::read_file(server() / "config/a.toml"), "mine");
  EXPECT_FALSE(fs::exists(server() / "config/b.toml"));
  EXPECT_EQ(test::read_file(server() / "config/sub/c.toml"), "c");
  EXPECT_EQ(test::read_file(server() / "config/sub/a.toml"), "pack's deeper a");
  EXPECT_FALSE(fs::exists(server() / "mods/x.jar"));
  EXPECT_FALSE(fs::exists(server() / "mods/server.jar"));
  EXPECT_EQ(test::read_file(server() / "mods/kept.jar"), "server mod");
  EXPECT_FALSE(fs::exists(server() / "run.sh"));
  EXPECT_FALSE(fs::exists(server() / "other"));
  EXPECT_FALSE(fs::exists(dir / "eula.txt"));
  // The pack's voice chat settings, with where the server listens kept.
  EXPECT_EQ(test::read_file(server() / "config/voicechat/voicechat-server.properties"),
            "# Simple Voice Chat\nport=24454\nvoice_host=voice.example\nmax_voice_distance=32\nbind_address\n");
}

TEST_F(OverridesFolder, WithoutItsOwnIconTheServerTakesThePacksAndBindSettingsAreAddedWhenMissing) {
  fs::create_directories(server() / "plugins/voicechat");
  test::write_file(server() / "plugins/voicechat/voicechat-server.properties", "bind_address=10.0.0.2\nport=1\n");
  const MrpackArchive archive = pack({
      ZipEntry::file("overrides/server-icon.png", "the pack's icon"),
      ZipEntry::file("overrides/plugins/voicechat/voicechat-server.properties", "max_voice_distance=32"),
  });
  ASSERT_TRUE(copy_overrides(archive, "", true, {}));
  EXPECT_EQ(test::read_file(server() / "server-icon.png"), "the pack's icon");
  EXPECT_EQ(test::read_file(server() / "plugins/voicechat/voicechat-server.properties"),
            "max_voice_distance=32\nbind_address=10.0.0.2\nport=1\n");
  test::write_file(server() / "server-icon.png", "changed");
  ASSERT_TRUE(copy_overrides(archive, "", false, {}));
  EXPECT_EQ(test::read_file(server() / "server-icon.png"), "the pack's icon");
  EXPECT_TRUE(log.empty());
}

TEST_F(OverridesFolder, NothingLandsOutsideTheServerFolder) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "secret.txt", "precious");
  fs::create_directory_symlink(outside, server() / "config");
  fs::create_directories(server() / "data/real");
  fs::create_directory_symlink("real", server() / "data/alias");
  test::write_file(outside / "target.txt", "precious");
  fs::create_symlink(outside / "target.txt", server() / "notes.txt");

  const MrpackArchive archive = pack({
      ZipEntry::file("overrides/config/a.toml", "pack"),
      ZipEntry::file("overrides/config/secret.txt", "pack"),
      ZipEntry::file("overrides/data/alias/inside.txt", "stays inside"),
      ZipEntry::file("overrides/notes.txt", "replaces the link"),
  });
  ASSERT_TRUE(copy_overrides(archive, "config/secret.txt", false, {}));
  // Where a file would land is known when it is put in place, after the copies are made.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "[Modpack] Excluding override (MODRINTH_OVERRIDES_EXCLUSIONS): config/secret.txt",
                     "[Modpack] Skipping override that escapes the server directory: overrides/config/a.toml",
                 }));
  EXPECT_EQ(test::read_file(outside / "secret.txt"), "precious");
  EXPECT_FALSE(fs::exists(outside / "a.toml"));
  EXPECT_EQ(test::read_file(server() / "data/real/inside.txt"), "stays inside");
  EXPECT_FALSE(fs::is_symlink(server() / "notes.txt"));
  EXPECT_EQ(test::read_file(server() / "notes.txt"), "replaces the link");
  EXPECT_EQ(test::read_file(outside / "target.txt"), "precious");
}

TEST_F(OverridesFolder, AFileThatCannotBePutInPlaceChangesNoFile) {
  test::write_file(server() / "first.txt", "the server's");
  struct Case {
    std::string in_the_way;  // a folder where the pack has a file, or a file where it needs a folder
    std::string error;
  };
  const std::vector<Case> cases = {
      {"config/a.toml/", "The modpack's config/a.toml cannot be written: Is a directory"},
      {"config", "The modpack's config/a.toml cannot be written: Not a directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(server() / "config");
    if (c.in_the_way.ends_with('/')) {
      fs::create_directories(server() / c.in_the_way);
    } else {
      test::write_file(server() / c.in_the_way, "a file");
    }
    const auto before = test::tree_snapshot(server());
    const MrpackArchive archive = pack({
        ZipEntry::file("overrides/first.txt", "the pack's"),
        ZipEntry::file("overrides/config/a.toml", "pack"),
        ZipEntry::file("overrides/later.txt", "the pack's"),
    });
    EXPECT_EQ(copy_overrides(archive, "", false, {}), std::unexpected(c.error)) << c.in_the_way;
    EXPECT_EQ(test::tree_snapshot(server()), before) << c.in_the_way;
  }
}

TEST_F(OverridesFolder, AServerWithAWorldKeepsItAndAServerWithoutTakesThePacks) {
  const MrpackArchive archive = pack({
      ZipEntry::file("overrides/server.properties", "motd=The pack\nlevel-name=packworld\n"),
      ZipEntry::file("overrides/packworld/level.dat", "the pack's level"),
      ZipEntry::file("overrides/packworld/region/r.0.0.mca", "the pack's region"),
      ZipEntry::file("overrides/survival/level.dat", "the pack's survival"),
      ZipEntry::file("overrides/survival_nether/DIM-1/r.0.0.mca", "the pack's nether"),
      ZipEntry::file("overrides/config/a.toml", "pack"),
  });

  // A server that has played its world "survival" keeps it, and keeps running it.
  test::write_file(server() / "server.properties", "level-name=survival\nmotd=Mine\n");
  fs::create_directories(server() / "survival/region");
  test::write_file(server() / "survival/level.dat", "my level");
  const auto world_before = test::tree_snapshot(server() / "survival");
  ASSERT_TRUE(copy_overrides(archive, "", false, {}));
  EXPECT_EQ(test::tree_snapshot(server() / "survival"), world_before);
  EXPECT_FALSE(fs::exists(server() / "survival_nether"));
  EXPECT_FALSE(fs::exists(server() / "packworld"));
  EXPECT_EQ(test::read_file(server() / "server.properties"), "motd=The pack\nlevel-name=survival\n");
  EXPECT_EQ(test::read_file(server() / "config/a.toml"), "pack");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "[Modpack] Keeping the server's world: the modpack's packworld/ is not copied.",
                     "[Modpack] Keeping the server's world: the modpack's survival/ is not copied.",
                     "[Modpack] Keeping the server's world: the modpack's survival_nether/ is not copied.",
                 }));

  // A server without one ("world", the level without a level-name line, holds nothing yet)
  // takes the pack's world and its settings as they are.
  fs::remove_all(server());
  fs::create_directories(server() / "world");
  log.clear();
  ASSERT_TRUE(copy_overrides(archive, "", false, {}));
  EXPECT_EQ(test::read_file(server() / "server.properties"), "motd=The pack\nlevel-name=packworld\n");
  EXPECT_EQ(test::read_file(server() / "packworld/region/r.0.0.mca"), "the pack's region");
  EXPECT_EQ(test::read_file(server() / "survival/level.dat"), "the pack's survival");
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
}

TEST_F(OverridesFolder, OverrideJarsAreReadWithTheirDigestAndMetadata) {
  const std::string client = test::fabric_mod_jar("zoomify", "client");
  const std::string server_mod = test::fabric_mod_jar("lithium", "*", {"fabric-api"});
  const MrpackArchive archive = pack({
      ZipEntry::file("overrides/mods/zoomify.jar", client),
      ZipEntry::file("overrides\\mods\\sub\\lithium.jar", server_mod),
      ZipEntry::folder("overrides/mods/folder.jar/"),
      ZipEntry::file("overrides/mods/notes.txt", "text"),
      ZipEntry::file("overrides/mods/broken.jar", "not a zip"),
      ZipEntry::file("mods/elsewhere.jar", client),
      ZipEntry::file("overrides/mods/UPPER.JAR", client),
  });
  auto jars = collect_override_jars(archive);
  ASSERT_TRUE(jars.has_value()) << jars.error();
  ASSERT_EQ(jars->size(), 3u);
  EXPECT_EQ((*jars)[0].path, "zoomify.jar");
  EXPECT_EQ((*jars)[0].sha512, test::sha512_hex(client));
  EXPECT_EQ((*jars)[0].jar->mod_id, "zoomify");
  EXPECT_EQ((*jars)[0].jar->side, core::minecraft::ModSide::client);
  EXPECT_EQ((*jars)[1].path, "lithium.jar");
  EXPECT_EQ((*jars)[1].jar->dependencies, std::vector<std::string>{"fabric-api"});
  EXPECT_EQ((*jars)[2].path, "broken.jar");
  EXPECT_EQ((*jars)[2].jar->side, core::minecraft::ModSide::undetermined);
  EXPECT_FALSE((*jars)[0].url.has_value());
}

TEST_F(OverridesFolder, AnOverrideJarWhoseMetadataPassesItsCapIsRefused) {
  constexpr std::uint32_t kCap = 1024 * 1024;
  // Metadata of exactly `size` bytes that names the mod "big" whatever its padding.
  auto padded = [](std::string text, std::size_t size, char pad) {
    text.insert(text.size() - 1, size - text.size(), pad);
    return text;
  };
  struct Case {
    std::string entry;
    std::string metadata;
    std::optional<std::uint32_t> declared;
    std::expected<std::string, std::string> mod_id;
  };
  std::vector<Case> cases;
  for (const std::string entry : {"fabric.mod.json", "quilt.mod.json"}) {
    const std::string refused = fmt::format("The {} in big.jar is larger than Vantrel can read (1 MB).", entry);
    const std::string json = entry == "fabric.mod.json" ? R"({"id":"big"})" : R"({"quilt_loader":{"id":"big"}})";
    cases.push_back({entry, padded(json, kCap + 1, ' '), std::nullopt, std::unexpected(refused)});
    cases.push_back({entry, padded(json, kCap + 1, ' '), 20, std::unexpected(refused)});
    cases.push_back({entry, padded(json, kCap, ' '), std::nullopt, "big"});
  }
  for (const std::string entry : {"META-INF/mods.toml", "META-INF/neoforge.mods.toml"}) {
    cases.push_back({entry, padded("modId=\"big\"\n", kCap + 1, '\n'), std::nullopt,
                     std::unexpected(fmt::format("The {} in big.jar is larger than Vantrel can read (1 MB).", entry))});
    cases.push_back({entry, padded("modId=\"big\"\n", kCap, '\n'), std::nullopt, "big"});
  }
  for (const Case& c : cases) {
    std::string jar = test::zip_bytes({ZipEntry::file(c.entry, c.metadata)});
    if (c.declared) jar = test::with_declared_size(jar, c.entry, *c.declared);
    const MrpackArchive archive = pack({ZipEntry::file("overrides/mods/big.jar", jar)});
    auto jars = collect_override_jars(archive);
    std::expected<std::string, std::string> mod_id = std::unexpected(jars ? "" : jars.error());
    if (jars && jars->size() == 1 && (*jars)[0].jar) mod_id = (*jars)[0].jar->mod_id.value_or("");
    EXPECT_EQ(mod_id, c.mod_id) << c.entry << " of " << c.metadata.size() << " bytes";
  }
}

TEST_F(OverridesFolder, ADamagedEntryEndsTheCopy) {
  const std::string content(4096, 'q');
  test::write_zip(dir / "pack.mrpack", std::vector<ZipEntry>{ZipEntry::file("modrinth.index.json", "{}"), [&] {
                                                               ZipEntry e = ZipEntry::file("overrides/a.txt", content);
                                                               e.stored = true;
                                                               return e;
                                                             }()});
  test::corrupt_stored_data(dir / "pack.mrpack", content);
  auto archive = open_mrpack_archive(dir / "pack.mrpack");
  ASSERT_TRUE(archive.has_value());
  test::write_file(server() / "a.txt", "the server's");
  EXPECT_EQ(copy_overrides(*archive, "", false, {}), std::unexpected(std::string("The modpack archive is damaged.")));
  EXPECT_EQ(test::read_file(server() / "a.txt"), "the server's");
}

}  // namespace
}  // namespace vantrel::game::minecraft_modpack
