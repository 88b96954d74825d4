// The Minecraft vendors as tests see them: one local HTTPS server answering for Mojang,
// PaperMC, the Forge and NeoForge repositories, Fabric's and Quilt's meta services and the
// product's plugin downloads, each under a real-looking host name of its own, with the
// installers pointed at it. Loader installers are stand-ins compiled with the real javac
// and run by the real java.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"

namespace vantrel::test {

namespace vendor_host {
inline constexpr std::string_view mojang_meta = "piston-meta.mojang.test";
inline constexpr std::string_view mojang_data = "piston-data.mojang.test";
inline constexpr std::string_view paper = "fill.papermc.test";
inline constexpr std::string_view paper_data = "fill-data.papermc.test";
inline constexpr std::string_view forge = "maven.minecraftforge.test";
inline constexpr std::string_view neoforge = "maven.neoforged.test";
inline constexpr std::string_view fabric_meta = "meta.fabricmc.test";
inline constexpr std::string_view fabric_maven = "maven.fabricmc.test";
inline constexpr std::string_view quilt_meta = "meta.quiltmc.test";
inline constexpr std::string_view quilt_maven = "maven.quiltmc.test";
inline constexpr std::string_view product_api = "api.vantrel.test";
inline constexpr std::string_view elsewhere = "downloads.elsewhere.test";
inline constexpr std::string_view modrinth_meta = "launcher-meta.modrinth.test";
inline constexpr std::string_view mojang_libraries = "libraries.minecraft.test";
inline constexpr std::string_view mojang_resources = "resources.download.minecraft.test";
}  // namespace vendor_host

// A Minecraft version as the fixture publishes it.
struct PublishedVersion {
  std::string id;
  std::string server_jar;  // the bytes of its server jar
  std::optional<std::uint16_t> java_major = 21;
  bool list_sha1 = true;
  bool upper_case_sha1 = false;
};

class MinecraftVendorsFixture {
 public:
  MinecraftVendorsFixture();
  MinecraftVendorsFixture(const MinecraftVendorsFixture&) = delete;
  MinecraftVendorsFixture& operator=(const MinecraftVendorsFixture&) = delete;
  ~MinecraftVendorsFixture();

  HttpFixture& http() { return http_; }
  // "https://{host}:{port}{path}".
  [[nodiscard]] std::string url(std::string_view host, std::string_view path) const;

  // Mojang: the manifest naming these versions (newest first) with `latest` as the
  // latest release, each version's document and server jar.
  void publish_minecraft(const std::vector<PublishedVersion>& versions, std::string_view latest);
  [[nodiscard]] static std::string server_jar_path(const PublishedVersion& version);

  // Paper: the builds answer for a version (the JSON text as given).
  void publish_paper_builds(std::string_view mc_version, std::string builds_json);
  // Serves `bytes` at `path` of the Paper download host; gives the address.
  std::string publish_paper_jar(std::string_view path, std::string bytes);

  // A stand-in installer jar, with its identity ("fabric", "quilt", "forge BUILD",
  // "neoforge BUILD").
  [[nodiscard]] static std::string installer_jar(std::string_view identity);
  // Serves an installer at `path` of `host` with the digests asked for beside it; gives
  // the address.
  struct Checksums {
    bool sha256 = true;
    bool sha1 = true;
  };
  std::string publish_installer(std::string_view host, std::string_view path, std::string bytes, Checksums checksums);
  // Fabric's or Quilt's installer index naming one stable installer at `url`.
  void publish_installer_index(std::string_view loader, std::string_view url);
  // The Forge or NeoForge build list.
  void publish_maven_metadata(std::string_view loader, const std::vector<std::string>& builds);
  // Fabric or Quilt: index and installer; Forge or NeoForge: build list and one installer
  // per build, each with both digests.
  void publish_loader(std::string_view loader, const std::vector<std::string>& builds = {});

  // Serves `bytes` at `path` (every host shares the paths); gives the address on `host`.
  std::string serve(std::string_view host, std::string_view path, std::string bytes);
  // Serves JSON text at `path`; gives the address on `host`.
  std::string serve_json(std::string_view host, std::string_view path, std::string text);

  // The requests the fixture answered for a path.
  [[nodiscard]] std::size_t requests_to(std::string_view path) const;

  // What a client of the fixture must trust.
  [[nodiscard]] static const std::string& root_pem();

 private:
  HttpFixture http_;
  PauseRecorder pauses_;
};

// Points this process's HTTP client and Minecraft installers at the vendors' fixture
// listening on `port` under the vendors' test names, trusting `root_pem`, as the fixture
// does for its own process. A worker the tests start does this before it serves.
void use_minecraft_vendors_at(std::uint16_t port, const std::string& root_pem);

// A scratch Java root with "java-17" linking this computer's JDK, and "java-21" a stand-in
// that answers "-version" as Java 21 and runs nothing else.
std::filesystem::path make_java_root(const std::filesystem::path& root);

// The SHA-1 and SHA-256 of bytes, in lower-case hexadecimal.
[[nodiscard]] std::string sha1_hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace vantrel::test
