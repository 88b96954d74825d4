#include "game/minecraft/client/loader_builds.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/minecraft/loader/loader_versions.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace json = core::json;

constexpr std::string_view kEveryGameVersion = "${modrinth.gameVersion}";

std::string with_game_version(std::string_view id, std::string_view game_version) {
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t at = id.find(kEveryGameVersion, from);
    out.append(id.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    out.append(game_version);
    from = at + kEveryGameVersion.size();
  }
}

std::expected<LoaderBuild, std::string> profile_build(const json::Value& chosen) {
  std::optional<std::string> id = json_string_field(chosen, "id");
  if (!id) return std::unexpected("A loader build with no id.");
  std::optional<std::string> url = json_string_field(chosen, "url");
  if (!url) return std::unexpected("A loader build with no address.");
  return LoaderBuild{std::move(*id), ProfileSource{std::move(*url)}};
}

}  // namespace

std::optional<std::string> json_string_field(const json::Value& value, std::string_view name) {
  const std::string* text = json::find_string(value, name);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::expected<std::vector<json::Value>, std::string> loader_versions_for(const ClientInstallOptions& options,
                                                                         std::string_view folder) {
  auto manifest = supervisor::http_get_json(fmt::format("{}/{}/v0/manifest.json", options.metaBaseUrl, folder),
                                            [] { return install_never_cancelled(); });
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (const json::Value* game_versions = json::find_array(*manifest, "gameVersions")) {
    for (const json::Value& entry : *game_versions) {
      std::optional<std::string> id = json_string_field(entry, "id");
      if (!id || with_game_version(*id, options.gameVersion) != options.gameVersion) continue;
      const json::Value* loaders = json::find_array(entry, "loaders");
      if (loaders == nullptr) return std::vector<json::Value>{};
      return std::vector<json::Value>(loaders->begin(), loaders->end());
    }
  }
  return std::unexpected(fmt::format("{} is not available for Minecraft {}", options.loader, options.gameVersion));
}

std::expected<LoaderBuild, std::string> resolve_loader_build(const ClientInstallOptions& options,
                                                             std::string_view folder) {
  auto loaders = loader_versions_for(options, folder);
  if (!loaders) return std::unexpected(std::move(loaders.error()));
  if (options.loaderVersion) {
    for (const json::Value& build : *loaders) {
      if (json_string_field(build, "id") == options.loaderVersion) return profile_build(build);
    }
    return std::unexpected(fmt::format("Loader version {} not found for {} + {}", *options.loaderVersion,
                                       options.loader, options.gameVersion));
  }
  if (loaders->empty()) {
    return std::unexpected(
        fmt::format("No loader versions available for {} + {}", options.loader, options.gameVersion));
  }
  for (const json::Value& build : *loaders) {
    const json::Value* stable = json::find_member(build, "stable");
    if (stable != nullptr && stable->is_boolean() && stable->get<bool>()) return profile_build(build);
  }
  return profile_build(loaders->front());
}

std::expected<LoaderBuild, std::string> resolve_forge_build(const ClientInstallOptions& options) {
  const supervisor::VendorService forge = supervisor::minecraft_vendors().forge;
  auto listing = supervisor::http_get_text(fmt::format("{}/net/minecraftforge/forge/maven-metadata.xml", forge.address),
                                           [] { return install_never_cancelled(); });
  if (!listing) {
    write_standard_error_line(
        fmt::format("Forge's version list is unavailable ({}); using Modrinth's metadata.", listing.error()));
    return resolve_loader_build(options, "forge");
  }
  auto full = core::minecraft::forge_build_for(*listing, options.gameVersion, options.loaderVersion);
  if (!full) return std::unexpected(fmt::format("Forge has no build for Minecraft {}.", options.gameVersion));
  // The version names the installer's file and its address: one plain name only.
  if (!core::minecraft::is_safe_mod_file_name(*full)) {
    return std::unexpected(fmt::format("Forge's version list names a build this launcher will not use: {}", *full));
  }
  const std::string prefix = fmt::format("{}-", options.gameVersion);
  const std::string build = full->starts_with(prefix) ? full->substr(prefix.size()) : *full;

  std::vector<json::Value> loaders = loader_versions_for(options, "forge").value_or(std::vector<json::Value>{});
  for (const json::Value& entry : loaders) {
    const std::optional<std::string> id = json_string_field(entry, "id");
    if (id != build && id != *full) continue;
    if (std::optional<std::string> url = json_string_field(entry, "url")) {
      write_standard_error_line(fmt::format("Forge {} from Modrinth's metadata.", *full));
      return LoaderBuild{*id, ProfileSource{std::move(*url)}};
    }
    break;
  }
  write_standard_error_line(fmt::format("Forge {} is not in Modrinth's metadata; using Forge's installer.", *full));
  return LoaderBuild{build, InstallerSource{*full}};
}

}  // namespace vantrel::game::minecraft_client
