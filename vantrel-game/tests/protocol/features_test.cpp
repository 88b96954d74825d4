#include "game/protocol/features.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/extensions/extension_spec.hpp"
#include "game/extensions/registry.hpp"

namespace vantrel::game::protocol {
namespace {

// What this build can do, in the fixed order.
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
  EXPECT_EQ(names.front(), "runtime-mounts");
  EXPECT_EQ(names.size(), 51u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(std::count(names.begin(), names.end(), "client-launch"), 0);
}

// The extension names come from the registry: one per built-in extension, in its order,
// right after "extensions", which follows the fixed table; the device names, once built,
// come right after them.
TEST(FeatureNames, ExtensionNamesFollowTheRegistry) {
  const auto names = feature_names();
  auto extensions = std::find(names.begin(), names.end(), "extensions");
  ASSERT_NE(extensions, names.end());
  ASSERT_NE(extensions, names.begin());
  EXPECT_EQ(*(extensions - 1), "guest-steamcmd");
  std::vector<std::string> listed;
  auto after = extensions + 1;
  for (; after != names.end() && after->starts_with("extension:"); ++after) listed.push_back(after->substr(10));
  EXPECT_TRUE(after == names.end() || *after == "device-install") << *after;

  EXPECT_EQ(listed, extensions::builtin_extension_names());
  std::vector<std::string> table;
  for (const auto& spec : core::extensions::builtin_extension_specs()) table.emplace_back(spec.name);
  EXPECT_EQ(listed, table);
  for (const std::string& name : listed) EXPECT_TRUE(extensions::find_extension(name).has_value()) << name;
}

}  // namespace
}  // namespace vantrel::game::protocol
