// The folder steps around a restore: bringing back a world an interrupted restore set
// aside, removing trees, and reading a server folder's level name.
#include "supervisor/restic/restore/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void restore_folders_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

TEST(PutBackReplacedWorld, MovesTheOldWorldBackOnlyWhenNothingStandsInItsPlace) {
  struct Case {
    std::string name;
    bool live_folder;
    bool live_link;
    bool replaced;
    std::string expected_level;  // what world/level.dat holds afterwards (""
                                 // when absent)
    bool replaced_after;
  };
  const Case cases[] = {
      {"only the replaced folder", false, false, true, "old", false},
      {"both folders", true, false, true, "live", true},
      {"a dangling link in the live name", false, true, true, "", true},
      {"neither", false, false, false, "", false},
      {"only the live folder", true, false, false, "live", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path server = dir / "server";
    fs::create_directories(server);
    if (c.live_folder) restore_folders_put(server / "world" / "level.dat", "live");
    if (c.live_link) fs::create_symlink(dir / "nowhere", server / "world");
    if (c.replaced) restore_folders_put(server / "world.vantrel-replaced" / "level.dat", "old");

    ASSERT_TRUE(put_back_replaced_world(server, "world")) << c.name;
    std::error_code error;
    if (c.expected_level.empty()) {
      EXPECT_FALSE(fs::exists(server / "world" / "level.dat", error)) << c.name;
    } else {
      EXPECT_EQ(test::read_file(server / "world" / "level.dat"), c.expected_level) << c.name;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(server / "world.vantrel-replaced", error)), c.replaced_after) << c.name;
  }
}

TEST(RestoreRemoveTree, RemovesWhateverStandsThereWithoutFollowingLinks) {
  TempDir dir;
  restore_folders_put(dir / "kept" / "file", "kept");
  restore_folders_put(dir / "tree" / "a" / "b" / "c.txt", "c");
  fs::create_symlink(dir / "kept", dir / "tree" / "a" / "to-kept");
  restore_folders_put(dir / "file.txt", "x");
  fs::create_symlink(dir / "kept", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");

  for (const char* name : {"tree", "file.txt", "link", "dangling", "never-there"}) {
    const auto removed = restore_remove_tree(dir / name);
    ASSERT_TRUE(removed) << name << ": " << removed.error().text;
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name, error))) << name;
  }
  EXPECT_EQ(test::read_file(dir / "kept" / "file"), "kept");
}

TEST(RestoreRemoveTree, APathThatCannotBeExaminedIsAnError) {
  TempDir dir;
  restore_folders_put(dir / "file", "x");
  const auto removed = restore_remove_tree(dir / "file" / "below");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, std::errc::not_a_directory);
  EXPECT_NE(removed.error().text.find((dir / "file" / "below").string()), std::string::npos) << removed.error().text;
}

TEST(WorldNameFromProperties, ReadsTheLevelNameOrFallsBackToWorld) {
  TempDir dir;
  EXPECT_EQ(world_name_from_properties(dir.path()), "world");  // no file
  test::write_file(dir / "server.properties", "motd=hi\nlevel-name = My World \n");
  EXPECT_EQ(world_name_from_properties(dir.path()), "My World");
  test::write_file(dir / "server.properties", "level-name=../up\n");
  EXPECT_EQ(world_name_from_properties(dir.path()), std::nullopt);
  test::write_file(dir / "server.properties", "motd=hi\n");
  EXPECT_EQ(world_name_from_properties(dir.path()), std::nullopt);
}

TEST(ScratchFolderError, NamesTheScratchFolderAndTheReason) {
  EXPECT_EQ(scratch_folder_error(std::make_error_code(std::errc::permission_denied)),
            "The restore's scratch folder cannot be made: Permission denied");
}

}  // namespace
}  // namespace vantrel::supervisor::restic
