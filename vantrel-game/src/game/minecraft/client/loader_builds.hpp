// Which loader build a client install takes and where its profile comes from: Fabric,
// Quilt and NeoForge builds, and the Forge builds it lists, from Modrinth's launcher
// metadata, which serves a ready profile per build; Forge builds chosen from Forge's own
// Maven list first, and built from Forge's installer when the metadata does not list them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// The build's loader profile is a document of Modrinth's launcher metadata.
struct ProfileSource {
  std::string url;
};

// The build's profile is made from Forge's installer of this full version ("1.20.1-47.2.0").
struct InstallerSource {
  std::string forgeVersion;
};

struct LoaderBuild {
  std::string id;  // the installed version id is the Minecraft version, "-" and this
  std::variant<ProfileSource, InstallerSource> source;
};

// The member when `value` is an object and the member a string of at least one character.
[[nodiscard]] std::optional<std::string> json_string_field(const core::json::Value& value, std::string_view name);

// The builds the metadata lists for the install's Minecraft version under the loader folder
// ("fabric", "quilt", "neo", "forge"); an entry "${modrinth.gameVersion}" serves every
// version. Fails with the fetch's text or "{loader} is not available for Minecraft {}".
[[nodiscard]] std::expected<std::vector<core::json::Value>, std::string> loader_versions_for(
    const ClientInstallOptions& options, std::string_view folder);

// The requested build when one is asked for (never another), else the first stable one,
// else the first.
[[nodiscard]] std::expected<LoaderBuild, std::string> resolve_loader_build(const ClientInstallOptions& options,
                                                                           std::string_view folder);

// A Forge build from Forge's Maven list (Modrinth's metadata alone when that list cannot be
// had), its profile from the metadata when listed there with an address, else from the
// installer. A listed version that is not one plain file name is refused.
[[nodiscard]] std::expected<LoaderBuild, std::string> resolve_forge_build(const ClientInstallOptions& options);

}  // namespace vantrel::game::minecraft_client
