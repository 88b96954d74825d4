#include "core/minecraft/client/library_path.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(LibraryArtifactPath, MapsMavenCoordinatesToPaths) {
  struct Case {
    std::string_view name, path;
  };
  const Case cases[] = {
      {"org.ow2.asm:asm:9.6", "org/ow2/asm/asm/9.6/asm-9.6.jar"},
      {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"},
      {"net.fabricmc:fabric-loader:0.16.5", "net/fabricmc/fabric-loader/0.16.5/fabric-loader-0.16.5.jar"},
      {"de.oceanlabs.mcp:mcp_config:1.20.1-20230612.114412@zip",
       "de/oceanlabs/mcp/mcp_config/1.20.1-20230612.114412/mcp_config-1.20.1-20230612.114412.zip"},
      {"net.minecraft:client:1.20.1:mappings@txt", "net/minecraft/client/1.20.1/client-1.20.1-mappings.txt"},
      {"g:a:v:", "g/a/v/a-v.jar"},
      {"g:a:v:c:extra", "g/a/v/a-v-c.jar"},
      {"foo", "foo///-.jar"},
      {"g:a:v@x@zip", "g/a/v@x/a-v@x.zip"},
      {"g:a:v@", "g/a/v/a-v."},
  };
  for (const Case& c : cases) EXPECT_EQ(library_artifact_path(c.name), c.path) << c.name;
}

}  // namespace
}  // namespace vantrel::core::minecraft
