#include "game/minecraft/client/load_installed_version.hpp"

#include <string>

#include "core/read_limits.hpp"
#include "game/minecraft/client/installed_version.hpp"
#include "game/minecraft/client/version_paths.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::minecraft_client {

std::optional<InstalledVersion> load_installed_version(const std::filesystem::path& base, std::string_view game_version,
                                                       const std::optional<std::string>& loader_version) {
  // Looked up only under an id an install could have written: never through "..".
  auto named = version_id_with_build(game_version, loader_version);
  if (!named) return std::nullopt;
  std::string id = std::move(*named);
  auto bytes = supervisor::read_file_within(version_json_path(base, id).string(), core::kVersionDocumentLimit);
  if (!bytes) return std::nullopt;
  auto info = parse_version_info(*bytes);
  if (!info || !library_set_consistent(info->libraries)) return std::nullopt;
  return InstalledVersion{
      .versionId = std::move(id), .info = std::move(*info), .loaderVersion = loader_version, .javaPath = std::nullopt};
}

}  // namespace vantrel::game::minecraft_client
