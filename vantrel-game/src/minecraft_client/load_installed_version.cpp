#include "game/minecraft_client/load_installed_version.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "game/minecraft_client/installed_version.hpp"

namespace vantrel::game::minecraft_client {

std::optional<InstalledVersion> load_installed_version(const std::filesystem::path& base,
                                                       std::string_view game_version,
                                                       const std::optional<std::string>& loader_version) {
  std::string id(game_version);
  if (loader_version) id += "-" + *loader_version;
  std::ifstream file(base / "versions" / id / (id + ".json"), std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return std::nullopt;
  auto info = parse_version_info(bytes.str());
  if (!info || !library_set_consistent(info->libraries)) return std::nullopt;
  return InstalledVersion{
      .versionId = std::move(id), .info = std::move(*info), .loaderVersion = loader_version, .javaPath = std::nullopt};
}

}  // namespace vantrel::game::minecraft_client
