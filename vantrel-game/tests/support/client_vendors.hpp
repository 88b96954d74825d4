// The services a client install talks to, as tests see them: Modrinth's launcher metadata
// (the version manifest, the loader manifests and profiles), Mojang's version records,
// client jar, libraries, assets and log configuration, and Forge's Maven repository with an
// installer jar built by the test, all served by one local HTTPS fixture under real-looking
// host names. The Forge installer's processor is a class compiled with the real javac.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/minecraft/client/install_options.hpp"
#include "support/minecraft_vendors_fixture.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::test {

// The Forge installer a test publishes.
struct ForgeInstallerSpec {
  std::string version = "1.20.1-47.2.0";
  // The arguments of the client-side processor; "{MADE}" names the made library's path.
  std::vector<std::string> client_args{"--output", "{MADE}", "--binpatch", "{BINPATCH}", "--jar", "{MINECRAFT_JAR}"};
  std::string processor_jar = "com.example:fake-processor:1.0";
  // The library the client-side processor is meant to make; the libraries host answers 404
  // for it, so only the processor can put it there.
  std::string made = "com.example:made:1.0@txt";
  // Where {MADE} points; the made library itself unless a test says otherwise.
  std::optional<std::string> made_target;
  std::vector<ZipEntry> extra_entries;
  // The client-side processor's "outputs" (none when null) and more entries of the
  // installer's "data", each {"client": text}.
  core::json::Value client_outputs;
  core::json::Value extra_data = core::json::Value::object();
};

// Where a version's asset index has the game find its sounds: under the objects' hashes,
// copied by name into assets/virtual/{index id}, or copied into the instance's resources.
enum class AssetLayout { objects, virtual_folder, resources };

// One sound every published asset index names.
struct PublishedAsset {
  std::string name;
  std::string bytes;
  std::string hash;
};

// How the installer's ".sha1" beside it answers.
enum class PublishedSha1 { right, wrong, missing, server_error, not_a_digest };

class ClientVendors {
 public:
  // Publishes the manifest with Minecraft 1.20.1, its record and files, the processor jar,
  // and Fabric's manifest with the builds 0.16.0 (unstable) and 0.15.11 (stable) and their
  // profiles.
  ClientVendors();

  MinecraftVendorsFixture vendors;

  // Install options for a fresh base folder: Linux amd64, this fixture's metadata, and
  // with a runtime folder the computer's Java 17 preferred.
  [[nodiscard]] game::minecraft_client::ClientInstallOptions options(
      const std::filesystem::path& base, std::string game_version, std::string loader,
      std::optional<std::string> loader_version = std::nullopt,
      std::optional<std::filesystem::path> runtime = std::nullopt) const;

  // The version manifest: each (id, record address) in order.
  void publish_manifest(const std::vector<std::pair<std::string, std::string>>& entries);
  // Serves the record and lists it in the manifest after the versions listed so far.
  void publish_version(const core::json::Value& record);
  // A version like 1.20.1, listed beside it, whose LWJGL has its natives as a library of
  // their own ("org.lwjgl:lwjgl:3.3.1:natives-linux"), with its own client jar. Gives the
  // record.
  core::json::Value publish_modern_version(std::string_view id);
  // A version of the old kind, listed beside 1.20.1: its game arguments one line
  // ("minecraftArguments"), LWJGL 2 with an old-style natives jar, its own client jar, and
  // the asset index `asset_index` laid out as asked. Gives the record.
  core::json::Value publish_legacy_version(std::string_view id, std::string_view asset_index, AssetLayout layout);
  // The sounds of every asset index, in the order they are listed.
  [[nodiscard]] static const std::vector<PublishedAsset>& assets();
  // Forge 49.0.0 for 1.20.4 (arguments, a newer LWJGL) and 14.23.5.2859 for 1.12.2 (its own
  // argument line, the launch wrapper) as Forge's list and Modrinth's metadata give them:
  // ready profiles, no installer.
  void publish_forge_profiles();
  // A vanilla record served at "/v1/packages/client-{id}.json"; gives its address.
  std::string publish_vanilla(const core::json::Value& record);
  // The 1.20.1 record as published.
  [[nodiscard]] core::json::Value vanilla_record() const;

  // "/{folder}/v0/manifest.json" of the metadata.
  void publish_loader_manifest(std::string_view folder, const core::json::Value& manifest);
  // A loader profile at `path` of the metadata; gives its address.
  std::string publish_profile(std::string_view path, const core::json::Value& profile);

  // Forge's Maven list.
  void publish_forge_versions(const std::vector<std::string>& versions);
  // The installer jar these settings describe.
  [[nodiscard]] std::string forge_installer_jar(const ForgeInstallerSpec& spec) const;
  // Serves it at its Maven path with the ".sha1" answering as asked; gives its address.
  std::string publish_forge_installer(const ForgeInstallerSpec& spec, PublishedSha1 sha1 = PublishedSha1::right);
  [[nodiscard]] static std::string forge_installer_path(std::string_view version);

  [[nodiscard]] std::string meta_address() const;
  [[nodiscard]] std::size_t requests_to(std::string_view path) const { return vendors.requests_to(path); }

  // The processor jar's bytes (compiled once per test process).
  [[nodiscard]] static std::string processor_jar();

 private:
  std::vector<std::pair<std::string, std::string>> listed_;  // the manifest's (id, address)
};

}  // namespace vantrel::test
