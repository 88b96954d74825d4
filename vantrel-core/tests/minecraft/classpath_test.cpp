#include "core/minecraft/classpath.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/minecraft/version_info.hpp"

namespace vantrel::core::minecraft {
namespace {

const HostPlatform kLinux = client_host_platform(std::nullopt);

// The client jar first, then the libraries, one seen set for both.
std::vector<std::string> classpath_of(const std::vector<Library>& libraries, std::vector<std::string> client,
                                      bool base_name_match = true) {
  SeenSet seen;
  std::vector<std::string> entries;
  std::span<const std::string> texts(client);
  while (auto text = next_unique_string(texts, seen)) entries.push_back(*text);
  ClasspathWalk walk{libraries, kLinux, base_name_match, "/libs/"};
  while (auto path = next_classpath_library(walk, seen)) entries.push_back(*path);
  EXPECT_TRUE(walk.libraries.empty());
  return entries;
}

std::vector<Library> libraries_of(const char* json) {
  auto list = read_library_list(*json::parse_value(json));
  EXPECT_TRUE(list.has_value()) << list.error().text();
  return list ? *list : std::vector<Library>{};
}

TEST(Classpath, LibrariesOffTheClasspathOrDeniedAreNeverListed) {
  auto libraries = libraries_of(R"([
    {"name": "g:off:1", "include_in_classpath": false, "rules": [{"action": "allow"}]},
    {"name": "g:osx:1", "rules": [{"action": "allow", "os": {"name": "osx"}}]},
    {"name": "g:notosx:1", "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}]},
    {"name": "g:arm:1", "rules": [{"action": "allow", "os": {"name": "linux-arm64"}}]},
    {"name": "g:demo:1", "rules": [{"action": "allow", "features": {"is_demo_user": true}}]}
  ])");
  EXPECT_EQ(classpath_of(libraries, {}),
            (std::vector<std::string>{"/libs/g/notosx/1/notosx-1.jar", "/libs/g/arm/1/arm-1.jar"}));
  // Without base names an arm64 library is not for an amd64 computer.
  EXPECT_EQ(classpath_of(libraries, {}, false), (std::vector<std::string>{"/libs/g/notosx/1/notosx-1.jar"}));
}

TEST(Classpath, NativesJarsAreLeftOffOnlyWhenTheirClassifierIsDownloaded) {
  auto libraries = libraries_of(R"([
    {"name": "g:with:1", "natives": {"linux": "natives-linux-${arch}"},
     "downloads": {"artifact": {"path": "own/with.jar", "sha1": "s", "url": "u"},
                   "classifiers": {"natives-linux-64": {"sha1": "s", "url": "u"}}}},
    {"name": "g:without:1", "natives": {"linux": "natives-linux-${arch}"},
     "downloads": {"classifiers": {"natives-linux": {"sha1": "s", "url": "u"}}}},
    {"name": "g:osxonly:1", "natives": {"osx": "natives-osx"},
     "downloads": {"classifiers": {"natives-osx": {"sha1": "s", "url": "u"}}}},
    {"name": "g:nodownloads:1", "natives": {"linux": "natives-linux"}}
  ])");
  EXPECT_EQ(classpath_of(libraries, {}),
            (std::vector<std::string>{"/libs/g/without/1/without-1.jar", "/libs/g/osxonly/1/osxonly-1.jar",
                                      "/libs/g/nodownloads/1/nodownloads-1.jar"}));
}

TEST(Classpath, EachPathOnceAtItsFirstPlaceAfterTheClientJar) {
  auto libraries = libraries_of(R"([
    {"name": "g:a:1"},
    {"name": "g:client:1", "downloads": {"artifact": {"path": "../versions/1.20.1/1.20.1.jar", "sha1": "s", "url": "u"}}},
    {"name": "g:b:1"},
    {"name": "other:name:9", "downloads": {"artifact": {"path": "g\\a\\1\\a-1.jar", "sha1": "s", "url": "u"}}},
    {"name": "g:a:1"}
  ])");
  EXPECT_EQ(
      classpath_of(libraries, {"/libs/../versions/1.20.1/1.20.1.jar", "/libs/../versions/1.20.1/1.20.1.jar"}),
      (std::vector<std::string>{"/libs/../versions/1.20.1/1.20.1.jar", "/libs/g/a/1/a-1.jar", "/libs/g/b/1/b-1.jar"}));
}

TEST(Classpath, LauncherMetadataOnLinuxAmd64) {
  auto read = [](const char* file) {
    std::ifstream in(std::filesystem::path(VANTREL_TEST_DATA) / "minecraft" / file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto version = version_info_from_value(*json::parse_value(text));
    EXPECT_TRUE(version.has_value());
    return version ? *version : VersionInfo{};
  };
  EXPECT_EQ(
      classpath_of(read("vanilla-1.20.1.json").libraries, {"/v/1.20.1.jar"}),
      (std::vector<std::string>{"/v/1.20.1.jar", "/libs/com/mojang/blocklist/1.0.10/blocklist-1.0.10.jar",
                                "/libs/org/ow2/asm/asm/9.6/asm-9.6.jar", "/libs/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
                                "/libs/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar"}));
  // The legacy natives come from their classifiers and stay off.
  EXPECT_EQ(classpath_of(read("legacy-1.12.2.json").libraries, {}),
            (std::vector<std::string>{
                "/libs/com/mojang/patchy/1.3.9/patchy-1.3.9.jar",
                "/libs/org/lwjgl/lwjgl/lwjgl/2.9.4-nightly-20150209/lwjgl-2.9.4-nightly-20150209.jar"}));
}

}  // namespace
}  // namespace vantrel::core::minecraft
