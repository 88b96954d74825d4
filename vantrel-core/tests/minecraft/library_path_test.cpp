#include "core/minecraft/library_path.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(LibraryPath, ArtifactPathsOfNames) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"org.ow2.asm:asm:9.6", "org/ow2/asm/asm/9.6/asm-9.6.jar"},
      {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"},
      {"net.neoforged:neoform:1.21.1-20240808.144430:mappings@tsrg.lzma",
       "net/neoforged/neoform/1.21.1-20240808.144430/neoform-1.21.1-20240808.144430-mappings.tsrg.lzma"},
      {"g:a:v@zip", "g/a/v/a-v.zip"},
      {"g:a:v:", "g/a/v/a-v.jar"},
      {"g:a:v:c:extra", "g/a/v/a-v-c.jar"},
      {"foo", "foo///-.jar"},
      {"", "///-.jar"},
      {"g:a@x:v@y", "g/a@x/v/a@x-v.y"},
      {"vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:client@lzma",
       "vantrel/forge-installer-extracts/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-client.lzma"},
      {"..:..:..", "///../../..-...jar"},
  };
  for (const auto& c : cases) EXPECT_EQ(library_artifact_path(c.name), c.path) << c.name;
}

TEST(LibraryPath, JoinsWithThePlatformSeparator) {
  EXPECT_EQ(join_platform_path("/a/b//", "x\\y/z.jar", ":"), "/a/b/x/y/z.jar");
  EXPECT_EQ(join_platform_path("/a/b//", "x\\y/z.jar", ";"), "/a/b\\x\\y\\z.jar");
  EXPECT_EQ(join_platform_path("C:\\libs\\", "a/b.jar", ";"), "C:\\libs\\a\\b.jar");
  EXPECT_EQ(join_platform_path("", "a.jar", ":"), "/a.jar");
  EXPECT_EQ(join_platform_path("/libs", "", ":"), "/libs/");
}

TEST(LibraryPath, KeysAreGroupAndArtifact) {
  EXPECT_EQ(library_key("net.fabricmc:fabric-loader:0.16.9"), "net.fabricmc:fabric-loader");
  EXPECT_EQ(library_key("net.minecraftforge:forge:1.20.1-47.2.0:universal"), "net.minecraftforge:forge");
  EXPECT_EQ(library_key("a:b"), "a:b");
  EXPECT_EQ(library_key("plain"), "plain");
  EXPECT_EQ(library_key(""), "");
}

}  // namespace
}  // namespace vantrel::core::minecraft
