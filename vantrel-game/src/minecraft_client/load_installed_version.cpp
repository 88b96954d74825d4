#include "game/minecraft_client/load_installed_version.hpp"

#include <string>

#include "core/read_limits.hpp"
#include "game/minecraft_client/installed_version.hpp"
#include "supervisor/read_file.hpp"

namespace vantrel::game::minecraft_client {

std::optional<InstalledVersion> load_installed_version(const std::filesystem::path& base,
                                                       std::string_view game_version,
                                                       const std::optional<std::string>& loader_version) {
  std::string id(game_version);
  if (loader_version) id += "-" + *loader_version;
  auto bytes = supervisor::read_file_within((base / "versions" / id / (id + ".json")).string(),
                                            core::kVersionDocumentLimit);
  if (!bytes) return std::nullopt;
  auto info = parse_version_info(*bytes);
  if (!info || !library_set_consistent(info->libraries)) return std::nullopt;
  return InstalledVersion{
      .versionId = std::move(id), .info = std::move(*info), .loaderVersion = loader_version, .javaPath = std::nullopt};
}

}  // namespace vantrel::game::minecraft_client
