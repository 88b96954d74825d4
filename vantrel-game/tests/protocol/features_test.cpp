#include "game/protocol/features.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::game::protocol {
namespace {

TEST(FeatureNames, TheFixedListInItsOrder) {
  const std::vector<std::string> expected = {
      "runtime-mounts",
      "vendor-runtime",
      "runtime-vendor-tool",
      "runtime-bootstrap",
      "host-java",
      "config-ini",
      "world-import",
      "seal-host-key",
      "stop-interrupt",
      "minecraft-java",
      "minecraft-files",
      "tunnel-handshake-watch",
      "minecraft-stdio",
      "minecraft-companion",
      "minecraft-demux",
      "host-process",
      "fetch-target",
      "runtime-fetched",
      "rosetta-guest",
      "guest-steamcmd",
      "extensions",
      "extension:hytale",
      "extension:palworld",
      "device-install",
      "device-storage",
      "device-move",
      "minecraft-client",
      "minecraft-client:vanilla",
      "minecraft-client:fabric",
      "minecraft-client:quilt",
      "minecraft-client:neoforge",
      "minecraft-client:forge",
      "minecraft-client-modpack",
      "minecraft-client-exclude-files",
      "minecraft-install",
      "minecraft-install-mods",
      "minecraft-install-modpack",
      "minecraft-install-plugins",
      "minecraft-install-java",
      "minecraft-install:vanilla",
      "minecraft-install:paper",
      "minecraft-install:fabric",
      "minecraft-install:quilt",
      "minecraft-install:forge",
      "minecraft-install:neoforge",
      "minecraft-install:spigot",
      "minecraft-install:bukkit",
      "world-import:hytale",
      "world-import:palworld",
      "world-import:terraria",
      "world-import:valheim",
  };
  EXPECT_EQ(feature_names(), expected);
}

TEST(FeatureNames, FiftyOneDistinctNamesWithoutClientLaunch) {
  const auto names = feature_names();
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names.front(), "runtime-mounts");
  EXPECT_EQ(names.back(), "world-import:valheim");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(std::count(names.begin(), names.end(), "client-launch"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "world-import"), 1);
  EXPECT_EQ(names[6], "world-import");
}

}  // namespace
}  // namespace vantrel::game::protocol
