#include "game/minecraft/client/client_libraries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/minecraft/library.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;
namespace host = test::vendor_host;

const ClientPlatform kLinux{"linux", "amd64", ":", "64"};

class ProgressFlag {
 public:
  explicit ProgressFlag(bool on) { set_install_progress_enabled(on); }
  ~ProgressFlag() { set_install_progress_enabled(false); }
};

std::string natives_jar() {
  test::TempDir dir;
  const std::vector<test::ZipEntry> entries{
      test::ZipEntry::file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"),
      test::ZipEntry::file("META-INF/libsigned.so", "signed native"),
      test::ZipEntry::folder("lib/"),
      test::ZipEntry::file("lib/x86/libnative.SO", "native code"),
      test::ZipEntry::file("README.txt", "read me"),
      test::ZipEntry::file("liblwjgl.so", "lwjgl native"),
      test::ZipEntry::file("windows/lwjgl.dll", "windows native"),
  };
  test::write_zip(dir / "natives.jar", entries);
  return test::read_file(dir / "natives.jar");
}

// A library object with an artifact download of `bytes` served at `path`.
std::string artifact_library(test::MinecraftVendorsFixture& vendors, std::string_view name, std::string_view path,
                             const std::string& bytes, std::string_view more = "") {
  const std::string url = vendors.serve(host::mojang_libraries, fmt::format("/{}", path), bytes);
  return fmt::format(R"({{"name":"{}","downloads":{{"artifact":{{"path":"{}","sha1":"{}","size":{},"url":"{}"}}}}{}}})",
                     name, path, test::sha1_hex(bytes), bytes.size(), url, more);
}

class ClientLibraries : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir base;

  // The libraries of a small version: one plain artifact, a natives jar, one denied by its
  // rules, one not downloadable, one without artifact or address, two sharing a
  // destination, and one whose own "url" is its base address.
  std::vector<mc::Library> version_libraries(std::string_view natives_extract = "") {
    const std::string jar = natives_jar();
    const std::string natives_path =
        "org/lwjgl/lwjgl/lwjgl-platform/2.9.4/"
        "lwjgl-platform-2.9.4-natives-linux.jar";
    const std::string natives_url = vendors.serve(host::mojang_libraries, "/" + natives_path, jar);
    vendors.serve(host::mojang_libraries, "/com/example/plain/1.0/plain-1.0.jar", "plain jar");
    vendors.serve(host::fabric_maven, "/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar", "mappings");
    const std::vector<std::string> objects{
        artifact_library(vendors, "org.lwjgl:lwjgl:3.3.1", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "lwjgl jar"),
        fmt::format(R"({{"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.4","downloads":{{"classifiers":{{)"
                    R"("natives-linux-64":{{"path":"{}","sha1":"{}","size":{},"url":"{}"}},)"
                    R"("natives-osx":{{"path":"osx.jar","sha1":"","size":0,"url":"{}"}}}}}},)"
                    R"("natives":{{"linux":"natives-linux-${{arch}}","osx":"natives-osx"}}{}}})",
                    natives_path, test::sha1_hex(jar), jar.size(), natives_url,
                    vendors.url(host::mojang_libraries, "/osx.jar"), natives_extract),
        artifact_library(vendors, "ca.weblite:java-objc-bridge:1.1", "ca/weblite/objc.jar", "objc",
                         R"(,"rules":[{"action":"allow","os":{"name":"osx"}}])"),
        artifact_library(vendors, "com.example:kept-back:1.0", "com/example/kept-back.jar", "kept",
                         R"(,"downloadable":false)"),
        R"({"name":"com.example:plain:1.0"})",
        artifact_library(vendors, "com.example:shared:1.0", "com/example/shared/1.0/shared-1.0.jar", "shared"),
        artifact_library(vendors, "com.example:shared-copy:1.0", "com/example/shared/1.0/shared-1.0.jar", "shared"),
        fmt::format(R"({{"name":"net.fabricmc:intermediary:1.20.1","url":"{}"}})",
                    vendors.url(host::fabric_maven, "/")),
    };
    std::vector<mc::Library> libraries;
    for (const std::string& object : objects) {
      auto library = mc::library_from_value(*core::json::parse_value(object));
      EXPECT_TRUE(library.has_value()) << object;
      libraries.push_back(std::move(*library));
    }
    return libraries;
  }

  std::vector<std::string> requested_paths() {
    std::vector<std::string> paths;
    for (const auto& request : vendors.http().requests()) paths.push_back(request.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::vector<std::string> natives_files(std::string_view id) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base / "versions" / id / "natives")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ClientLibraries, FetchesEachAllowedArtifactOnceAndUnpacksTheNatives) {
  const auto libraries = version_libraries();
  ProgressFlag on(true);
  std::expected<std::vector<MissingLibrary>, std::string> placed;
  ::testing::internal::CaptureStdout();
  const std::string err = test::capture_stderr([&] {
    placed = install_client_libraries(base.path(), "1.20.1", kLinux, libraries, "1.20.1-0.15.11",
                                      standard_error_progress(), MissingLibraryRule::fail_install);
  });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_TRUE(placed->empty());

  EXPECT_EQ(requested_paths(), (std::vector<std::string>{
                                   "/com/example/plain/1.0/plain-1.0.jar",
                                   "/com/example/shared/1.0/shared-1.0.jar",
                                   "/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
                                   "/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
                                   "/org/lwjgl/lwjgl/lwjgl-platform/2.9.4/"
                                   "lwjgl-platform-2.9.4-natives-linux.jar",
                               }));
  // The library without an artifact record was fetched without a digest; its bytes are
  // whatever the host served.
  EXPECT_EQ(test::read_file(base / "libraries/com/example/plain/1.0/plain-1.0.jar"), "plain jar");
  EXPECT_EQ(test::read_file(base / "libraries/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar"), "mappings");
  EXPECT_FALSE(fs::exists(base / "libraries/ca/weblite/objc.jar"));
  EXPECT_FALSE(fs::exists(base / "libraries/com/example/kept-back.jar"));

  // Native files land flat under the installed id; folders, other files and META-INF/ stay
  // out.
  EXPECT_EQ(natives_files("1.20.1-0.15.11"), (std::vector<std::string>{"liblwjgl.so", "libnative.SO", "lwjgl.dll"}));
  EXPECT_EQ(test::read_file(base / "versions/1.20.1-0.15.11/natives/libnative.SO"), "native code");

  // The natives jar is fetched on this thread and not counted: four jobs (two libraries
  // share one file).
  EXPECT_TRUE(err.starts_with("Downloading libraries (")) << err;
  EXPECT_TRUE(err.ends_with("Downloading libraries (4/4)...\n")) << err;
  EXPECT_NE(out.find("{\"progress\":{\"complete\":4,\"stage\":\"libraries\","
                     "\"total\":4}}\n"),
            std::string::npos);

  // A second run finds everything and starts no download.
  const std::size_t requests = vendors.http().requests().size();
  ::testing::internal::CaptureStdout();
  const std::string again_err = test::capture_stderr([&] {
    placed = install_client_libraries(base.path(), "1.20.1", kLinux, libraries, "1.20.1-0.15.11",
                                      standard_error_progress(), MissingLibraryRule::fail_install);
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"progress\":{\"complete\":0,\"stage\":\"libraries\",\"total\":0}}\n");
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(again_err, "");
  EXPECT_EQ(vendors.http().requests().size(), requests);
}

TEST_F(ClientLibraries, AnEmptyExclusionListUnpacksMetaInfToo) {
  const auto libraries = version_libraries(R"(,"extract":{"exclude":[]})");
  auto placed = install_client_libraries(
      base.path(), "1.20.1", kLinux, libraries, "1.20.1", [](std::string_view) {}, MissingLibraryRule::fail_install);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(natives_files("1.20.1"),
            (std::vector<std::string>{"liblwjgl.so", "libnative.SO", "libsigned.so", "lwjgl.dll"}));
}

TEST_F(ClientLibraries, AMissingVanillaLibraryFailsTheInstall) {
  auto libraries = version_libraries();
  for (std::string name : {"com.example:missing:1.0", "com.example:gone:2.0"}) {
    mc::Library missing;
    missing.name = name;
    libraries.push_back(missing);
  }
  const std::string not_there =
      fmt::format("libraries.minecraft.test:{} does not have a file this needs (HTTP 404).", vendors.http().port());
  std::expected<std::vector<MissingLibrary>, std::string> placed;
  const std::string err = test::capture_stderr([&] {
    placed = install_client_libraries(
        base.path(), "1.20.1", kLinux, libraries, "1.20.1", [](std::string_view) {}, MissingLibraryRule::fail_install);
  });
  ASSERT_FALSE(placed.has_value());
  // The first failure recorded ends the step; the other is written before it.
  const bool missing_first = placed.error().find("com.example:missing:1.0") != std::string::npos;
  const std::string other = missing_first ? "com.example:gone:2.0" : "com.example:missing:1.0";
  EXPECT_EQ(placed.error(), fmt::format("A library could not be downloaded: {}: {}",
                                        missing_first ? "com.example:missing:1.0" : "com.example:gone:2.0", not_there));
  EXPECT_EQ(err, fmt::format("A library could not be downloaded: {}: {}\n", other, not_there));
  // Every other library is in place all the same.
  EXPECT_TRUE(fs::exists(base / "libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar"));
}

TEST_F(ClientLibraries, WithProcessorsToComeAMissingLibraryIsHandedBack) {
  mc::Library made_later;
  made_later.name = "net.minecraftforge:forge:1.20.1-47.2.0:client";
  std::expected<std::vector<MissingLibrary>, std::string> placed;
  const std::string err = test::capture_stderr([&] {
    placed = install_client_libraries(
        base.path(), "1.20.1", kLinux, std::vector<mc::Library>{made_later}, "1.20.1", [](std::string_view) {},
        MissingLibraryRule::leave_to_processors);
  });
  ASSERT_TRUE(placed.has_value()) << placed.error();
  const std::string not_there =
      fmt::format("libraries.minecraft.test:{} does not have a file this needs (HTTP 404).", vendors.http().port());
  ASSERT_EQ(placed->size(), 1u);
  EXPECT_EQ(placed->front().name, made_later.name);
  EXPECT_EQ(placed->front().path, base /
                                      "libraries/net/minecraftforge/forge/1.20.1-47.2.0/"
                                      "forge-1.20.1-47.2.0-client.jar");
  EXPECT_EQ(placed->front().error, not_there);
  EXPECT_EQ(err, fmt::format("A library could not be downloaded (Forge may "
                             "make it later): {}: {}\n",
                             made_later.name, not_there));
}

TEST_F(ClientLibraries, ANativesJarWithoutAPathGoesUnderItsClassifiersName) {
  const std::string jar = natives_jar();
  const std::string url = vendors.serve(host::mojang_libraries, "/natives-without-path.jar", jar);
  auto library = mc::library_from_value(*core::json::parse_value(
      fmt::format(R"({{"name":"org.lwjgl:lwjgl-glfw:3.2.2@zip","natives":{{"linux":"natives-linux"}},)"
                  R"("downloads":{{"classifiers":{{"natives-linux":{{"sha1":"{}","size":1,"url":"{}"}}}}}}}})",
                  test::sha1_hex(jar), url)));
  ASSERT_TRUE(library.has_value());
  auto placed = install_client_libraries(
      base.path(), "1.20.1", kLinux, std::vector<mc::Library>{*library}, "1.20.1", [](std::string_view) {},
      MissingLibraryRule::fail_install);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(test::read_file(base / "libraries/org/lwjgl/lwjgl-glfw/3.2.2/"
                                   "lwjgl-glfw-3.2.2-natives-linux.zip"),
            jar);
  EXPECT_EQ(natives_files("1.20.1"), (std::vector<std::string>{"liblwjgl.so", "libnative.SO", "lwjgl.dll"}));
}

TEST_F(ClientLibraries, ANativesArchiveWithEntriesOutsideItsFolderIsRefusedByName) {
  const std::string path = "org/lwjgl/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar";
  const fs::path jar = base / "libraries" / path;
  for (std::string entry : {"../escaped.so", "/tmp/escaped.so", "lib/../../escaped.so", "..\\escaped.so",
                            "\\escaped.so", "META-INF/../../escaped.so"}) {
    test::TempDir scratch;
    test::write_zip(scratch / "natives.jar", std::vector<test::ZipEntry>{test::ZipEntry::file("libok.so", "fine"),
                                                                         test::ZipEntry::file(entry, "escaped")});
    const std::string bytes = test::read_file(scratch / "natives.jar");
    const std::string url = vendors.serve(host::mojang_libraries, "/" + path, bytes);
    auto library = mc::library_from_value(*core::json::parse_value(fmt::format(
        R"({{"name":"org.lwjgl.lwjgl:lwjgl-platform:2.9.4","natives":{{"linux":"natives-linux"}},)"
        R"("downloads":{{"classifiers":{{"natives-linux":{{"path":"{}","sha1":"{}","size":{},"url":"{}"}}}}}}}})",
        path, test::sha1_hex(bytes), bytes.size(), url)));
    ASSERT_TRUE(library.has_value());
    fs::remove_all(base / "libraries");
    fs::remove_all(base / "versions");
    auto placed = install_client_libraries(
        base.path(), "1.20.1", kLinux, std::vector<mc::Library>{*library}, "1.20.1", [](std::string_view) {},
        MissingLibraryRule::fail_install);
    EXPECT_EQ(placed ? std::string("unpacked") : placed.error(),
              fmt::format("The natives archive {} holds a file outside its folder: {}", jar.string(), entry));
    for (const fs::path& outside : {base / "versions/1.20.1/natives/escaped.so", base / "versions/1.20.1/escaped.so",
                                    base / "escaped.so", fs::path("/tmp/escaped.so")}) {
      EXPECT_FALSE(fs::exists(outside)) << entry << ": " << outside;
    }
  }
}

TEST_F(ClientLibraries, RefusedPathsEndTheStep) {
  for (
      std::string_view object : {
          R"({"name":"g:a:1","downloads":{"artifact":{"path":"../../outside.jar","sha1":"","size":0,"url":"x"}}})",
          R"({"name":"g:a:1","natives":{"linux":"n"},"downloads":{"classifiers":{"n":{"path":"/etc/x.jar","sha1":"","size":0,"url":"x"}}}})",
      }) {
    auto library = mc::library_from_value(*core::json::parse_value(object));
    ASSERT_TRUE(library.has_value());
    auto placed = install_client_libraries(
        base.path(), "1.20.1", kLinux, std::vector<mc::Library>{*library}, "1.20.1", [](std::string_view) {},
        MissingLibraryRule::fail_install);
    ASSERT_FALSE(placed.has_value()) << object;
    EXPECT_TRUE(placed.error().starts_with("A library's path would leave the libraries folder: ")) << placed.error();
  }
  EXPECT_TRUE(vendors.http().requests().empty());
}

TEST(LibraryPathInFolder, PlacesPathsInsideTheLibrariesFolderOnly) {
  EXPECT_EQ(*library_path_in_folder("/b", "a\\b/c.jar"), "/b/libraries/a/b/c.jar");
  EXPECT_EQ(*library_path_in_folder("/b", "a/./b.jar"), "/b/libraries/a/b.jar");
  EXPECT_EQ(*library_path_in_folder("/b", "a//b.jar/"), "/b/libraries/a/b.jar");
  for (std::string_view refused : {"../x.jar", "/x.jar", "./x.jar", "", "a/../../x.jar", "\\x.jar", "."}) {
    auto path = library_path_in_folder("/b", refused);
    ASSERT_FALSE(path.has_value()) << refused;
    EXPECT_EQ(path.error(), fmt::format("A library's path would leave the libraries folder: {}", refused));
  }
}

TEST(NativesCutoff, OnlyAVersionReleasedBeforeTheCutoffMatchesByExactName) {
  test::TempDir base;
  struct Case {
    std::string version_file;  // empty: no file
    bool since;
  };
  const std::vector<Case> cases{
      {R"({"id":"1.18.2","releaseTime":"2022-04-20T14:37:06Z"})", false},
      {R"({"id":"1.19","releaseTime":"2022-04-20T14:37:07Z"})", true},
      {R"({"id":"1.18.2","releaseTime":"2022-04-20T16:37:06+02:00"})", false},
      {R"({"id":"old","releaseTime":"2022-04-20T14:37:06.5Z"})", true},
      {R"({"id":"old","releaseTime":5})", true},
      {R"(["not an object"])", true},
      {"not json", true},
      {"", true},
      // A stored version file is read within its cap of 32 MiB.
      {R"({"id":"1.18.2",)" + std::string(32 * 1024 * 1024 - 52, ' ') + R"("releaseTime":"2022-04-20T14:37:06Z"})",
       false},
      {R"({"id":"1.18.2",)" + std::string(32 * 1024 * 1024 - 51, ' ') + R"("releaseTime":"2022-04-20T14:37:06Z"})",
       true},
  };
  for (const Case& c : cases) {
    fs::remove_all(base / "versions");
    if (!c.version_file.empty()) {
      fs::create_directories(base / "versions/1.18.2");
      test::write_file(base / "versions/1.18.2/1.18.2.json", c.version_file);
    }
    EXPECT_EQ(released_since_natives_cutoff(base.path(), "1.18.2"), c.since) << c.version_file.substr(0, 60);
  }
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
