#include "core/backup/world_folders.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::backup {
namespace {

TEST(WorldFolders, DimensionFoldersAreSortedWithoutRepeats) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(world_dimension_dirs("world"), (Names{"world", "world_nether", "world_the_end", "worlds"}));
  EXPECT_EQ(world_dimension_dirs(std::nullopt), (Names{"worlds"}));
  EXPECT_EQ(world_dimension_dirs("worlds"), (Names{"worlds", "worlds_nether", "worlds_the_end"}));
}

TEST(WorldFolders, IncludePathsAsTheSnapshotHoldsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:/Games/x", "/C/Games/x"},
      {"C:\\Games\\x", "/C/Games/x"},
      {"/srv/s1", "/srv/s1"},
      {"srv/s1", "/srv/s1"},
      {"C:", "/C:"},
      {"1:/x", "/1:/x"},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(backup_include_path(path), inside) << path;
}

TEST(WorldFolders, TheLastAcceptableLevelNameLineWins) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"level-name=world\n", "world"},
      {"motd=x\r\n  level-name : my world  \r\nlevel-seed=1", "my world"},
      {"level-name=first\nlevel-name=second\n", "second"},
      {"\tlevel-name\t=\tw\n", "w"},
      {"level-names=x\n", std::nullopt},
      {"motd=x\n", std::nullopt},
      {"level-name=\n", std::nullopt},
      {"level-name=..\n", std::nullopt},
      {"level-name=a/b\n", std::nullopt},
      {"level-name=a:b\n", std::nullopt},
      {"level-name=ends.\n", std::nullopt},
      {"level-name=Welt\xe4\n", "Welt\xc3\xa4"},
      {"level-name=" + std::string(256, 'a') + "\n", std::nullopt},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(level_name_from_properties(text), name) << text;
}

}  // namespace
}  // namespace vantrel::core::backup
