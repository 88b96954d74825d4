#include "core/minecraft/server_jar_names.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(IsSafeModFileName, RefusesNamesThatCouldLeaveTheFolder) {
  for (std::string_view name : {"", ".", "..", "/", "a/b.jar", "..\\x.jar", "C:x.jar", "mods:jar"}) {
    EXPECT_FALSE(is_safe_mod_file_name(name)) << name;
  }
  EXPECT_FALSE(is_safe_mod_file_name(std::string_view("a\0.jar", 6)));
  for (std::string_view name : {"..mod.jar", ".hidden", "fabric-api-0.92.jar", "Mod Name (1).jar", "...", "é.jar"}) {
    EXPECT_TRUE(is_safe_mod_file_name(name)) << name;
  }
}

TEST(PushLibraryPath, AppendsTheLibraryUnderTheRootsLibrariesFolder) {
  std::vector<std::string> entries{"first"};
  push_library_path(entries, "/srv/mc", "net.fabricmc:fabric-loader:0.16.5");
  push_library_path(entries, "/srv/mc", "net.minecraftforge:forge:1.20.1-47.2.0:universal");
  push_library_path(entries, "/srv/mc", "de.oceanlabs.mcp:mcp_config:1.20.1@zip");
  push_library_path(entries, std::string("/srv/\xff"), "g:a:1");
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "first",
                         "/srv/mc/libraries/net/fabricmc/fabric-loader/0.16.5/fabric-loader-0.16.5.jar",
                         "/srv/mc/libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar",
                         "/srv/mc/libraries/de/oceanlabs/mcp/mcp_config/1.20.1/mcp_config-1.20.1.zip",
                         "/srv/\uFFFD/libraries/g/a/1/a-1.jar",
                     }));
}

}  // namespace
}  // namespace vantrel::core::minecraft
