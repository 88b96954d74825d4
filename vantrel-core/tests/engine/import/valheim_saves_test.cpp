#include "core/engine/import/valheim_saves.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/world_saves.hpp"

namespace vantrel::core::engine::world_import {
namespace {

std::vector<PickEntry> entries_of(const std::vector<std::string>& paths) {
  std::vector<PickEntry> entries;
  for (const std::string& path : paths) entries.push_back(PickEntry{path, 1});
  return entries;
}

TEST(ValheimSaves, SaveFileNamesCarryTheirGeneration) {
  struct Case {
    std::string name;
    std::optional<SaveFileName> save;
  };
  const std::vector<Case> cases = {
      {"_main.3.fwl2", SaveFileName{3, "fwl2"}},
      {"_main.+7.db2", SaveFileName{7, "db2"}},
      {"_main.007.ok", SaveFileName{7, "ok"}},
      {"_main.3.fwl2.old", SaveFileName{3, "fwl2.old"}},
      {"_main.18446744073709551615.", SaveFileName{18446744073709551615ULL, ""}},
      {"_main..ok", std::nullopt},
      {"_main.-1.ok", std::nullopt},
      {"_main.+.ok", std::nullopt},
      {"_main.3", std::nullopt},
      {"_MAIN.3.fwl2", std::nullopt},
      {"_main.18446744073709551616.ok", std::nullopt},
      {"x_main.3.ok", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_save_generation(c.name), c.save) << c.name;
}

TEST(ValheimSaves, TheLatestCompleteGenerationNeedsAllThreeFiles) {
  const auto entries = entries_of({"Camp/_main.2.fwl2", "Camp/_main.2.db2", "Camp/_main.2.ok", "Camp/_main.3.fwl2",
                                   "Camp/_main.3.db2", "Camp/_main.3.ok", "Camp/_main.4.fwl2", "Camp/_main.4.db2",
                                   "Other/_main.9.fwl2", "Other/_main.9.db2", "Other/_main.9.ok"});
  EXPECT_TRUE(save_file_listed(entries, "Camp", 3, "ok"));
  EXPECT_FALSE(save_file_listed(entries, "Camp", 4, "ok"));
  EXPECT_FALSE(save_file_listed(entries, "camp", 3, "ok"));
  EXPECT_EQ(latest_complete_generation(entries, "Camp", 2), 3u);
  EXPECT_EQ(latest_complete_generation(entries, "Camp", 3), 3u);
  EXPECT_EQ(latest_complete_generation(entries, "Other", 9), 9u);
}

TEST(ValheimSaves, LeftOutPathsAndWorldFolderFiles) {
  for (const std::string path :
       {"characters_local/Hero.fch", "Hero.fch.old", "Camp/logs/x.txt", "Camp/server.log", "adminlist.txt",
        "Camp/Camp_maptexcache", "Camp/Camp_HeightTexCache", "steam_autocloud.vdf", "PREFS", "characters/x"}) {
    EXPECT_TRUE(is_left_out_valheim_path(path)) << path;
  }
  for (const std::string path : {"Camp/mylogs.txt", "Camp/catalog", "Camp/x.fchx", "Camp/_main.3.db2", "charact"}) {
    EXPECT_FALSE(is_left_out_valheim_path(path)) << path;
  }

  struct Case {
    std::string folder;
    std::string path;
    std::optional<std::string> relative;
  };
  const std::vector<Case> cases = {
      {"Camp", "Camp/_main.3.db2", "_main.3.db2"},
      {"Camp", "Camp/sub/1_1.CHUNK", "sub/1_1.CHUNK"},
      {"Camp", "Camp/_main.3.fwl2.old", "_main.3.fwl2.old"},
      {"Camp", "Camp/_main.2.db2", std::nullopt},
      {"Camp", "Camp/readme.txt", std::nullopt},
      {"Camp", "Camp/sub/_main.3.db2", std::nullopt},
      {"Camp", "Campfire/_main.3.db2", std::nullopt},
      {"Camp", "Camp/logs/0_0.chunk", std::nullopt},
      {"", "_main.3.ok", "_main.3.ok"},
      {"", "a/b.chunk", "a/b.chunk"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_world_folder_file(c.folder, 3, c.path), c.relative) << c.path;
}

TEST(ValheimSaves, AnOldWorldsDataFileIsFoundBesideItIgnoringCase) {
  const auto entries = entries_of({"x/Old.db", "Old.FWL", "old.DB", "Hero.fch.fwl", "Hero.fch.db"});
  EXPECT_EQ(find_valheim_db(entries, "Old.FWL"), (PickEntry{"old.DB", 1}));
  EXPECT_EQ(find_valheim_db(entries_of({"x/Old.db", "Old.fwl"}), "Old.fwl"), std::nullopt);
  EXPECT_EQ(find_valheim_db(entries, "Hero.fch.fwl"), std::nullopt);  // left out
}

TEST(ValheimSaves, BackupNamesAndUsableNames) {
  struct Case {
    std::string location;
    std::string name;
    std::optional<std::string> base;
    ValheimBackup backup;
  };
  const std::vector<Case> cases = {
      {"Camp", "Camp", std::nullopt, valheim_backup::None{}},
      {"Camp_backup_20250314-101010", "Camp", "Camp", valheim_backup::Dated{"2025-03-14"}},
      {"Camp_backup_old", "Camp_backup_old", "Camp", valheim_backup::Undated{}},
      {"Camp_backup_2025", "Camp_backup_2025", "Camp", valheim_backup::Undated{}},
      {"Camp_BACKUP_20250314-101010", "Camp_BACKUP_20250314-101010", "Camp", valheim_backup::Undated{}},
      {"-X_backup_20250314-101010", "-X_backup_20250314-101010", "-X", valheim_backup::Dated{"2025-03-14"}},
      {"Camp_Backup_auto", "Camp_Backup_auto", "Camp", valheim_backup::Undated{}},
  };
  for (const Case& c : cases) {
    const ValheimWorld world = describe_valheim_world(c.location, ValheimFileLocation{"a.fwl", "a.db"}, 7);
    EXPECT_EQ(world.name, c.name) << c.location;
    EXPECT_EQ(world.base, c.base) << c.location;
    EXPECT_EQ(world.backup, c.backup) << c.location;
    EXPECT_EQ(world.size, 7u);
  }

  for (const std::string& name : std::vector<std::string>{"Camp", "Camp 2", std::string(100, 'a'), "Ærø"}) {
    EXPECT_TRUE(is_usable_world_name(name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"", std::string(101, 'a'), "-Camp", " Camp", "a/b", "CON", "Camp.", "Ca\tmp"}) {
    EXPECT_FALSE(is_usable_world_name(name)) << name;
  }
}

TEST(ValheimSaves, MetadataHeadersFailAsIncompleteOrAsNoWorld) {
  using test::FwlSpec;
  const auto with = [](const std::function<void(FwlSpec&)>& change) {
    FwlSpec spec;
    change(spec);
    return test::fwl_file(spec);
  };
  const std::string valid = with([](FwlSpec&) {});
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<HeaderFailure> failure;
  };
  const std::string seed_end_at_limit = with([](FwlSpec& s) { s.package_length = 4 + 5 + 8 + 4; });
  const std::vector<Case> cases = {
      {"valid", valid, std::nullopt},
      {"package length 7", with([](FwlSpec& s) { s.package_length = 7; }), HeaderFailure::not_a_world},
      {"package length 65,537", with([](FwlSpec& s) { s.package_length = 65537; }), HeaderFailure::not_a_world},
      {"version 0", with([](FwlSpec& s) { s.version = 0; }), HeaderFailure::not_a_world},
      {"version 1,001", with([](FwlSpec& s) { s.version = 1001; }), HeaderFailure::not_a_world},
      {"3 bytes", valid.substr(0, 3), HeaderFailure::incomplete},
      {"6 bytes", valid.substr(0, 6), HeaderFailure::incomplete},
      {"a name of 1,025 bytes", with([](FwlSpec& s) { s.name = std::string(1025, 'n'); }), HeaderFailure::not_a_world},
      {"a name of 1,024 bytes", with([](FwlSpec& s) { s.name = std::string(1024, 'n'); }), std::nullopt},
      {"a seed past the bytes", valid.substr(0, 4 + 4 + 5 + 8 + 2), HeaderFailure::incomplete},
      {"a seed ending at L + 4", seed_end_at_limit, std::nullopt},
      {"a seed past L + 4", with([](FwlSpec& s) { s.package_length = 4 + 5 + 8 + 3; }), HeaderFailure::not_a_world},
  };
  for (const Case& c : cases) {
    auto header = read_fwl_header(c.bytes);
    if (c.failure) {
      EXPECT_EQ(header, std::unexpected(*c.failure)) << c.name;
    } else {
      EXPECT_TRUE(header.has_value()) << c.name;
    }
  }
  EXPECT_EQ(read_fwl_header(valid), (FwlHeader{"Camp", "Bonfire", 35, 12345}));
}

TEST(ValheimSaves, RequestsAndOrderFollowTheKindOfWorld) {
  const ValheimWorld folder = describe_valheim_world("Camp", ValheimFolderLocation{"A", 1}, 5 << 20);
  const ValheimWorld old = describe_valheim_world("B", ValheimFileLocation{"B.fwl", "B.db"}, 2 << 20);
  EXPECT_EQ(valheim_metadata_path(folder), "A/_main.1.fwl2");
  EXPECT_EQ(valheim_file_requests(folder),
            (std::array<FileRequest, 2>{FileRequest{"A/_main.1.fwl2", 4096}, FileRequest{"A/_main.1.ok", 16}}));
  EXPECT_EQ(valheim_file_requests(old),
            (std::array<FileRequest, 2>{FileRequest{"B.fwl", 65536}, FileRequest{"B.db", 16}}));
  EXPECT_TRUE(valheim_world_order(folder, old));
  EXPECT_FALSE(valheim_world_order(old, folder));
  ValheimWorld same_size = old;
  same_size.size = folder.size;
  EXPECT_TRUE(valheim_world_order(folder, same_size));  // "A/_main.1.fwl2" < "B.fwl"
  EXPECT_FALSE(valheim_world_order(same_size, folder));
}

}  // namespace
}  // namespace vantrel::core::engine::world_import
