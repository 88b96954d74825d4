// An installed client version taken as it is, so that starting a game needs no network:
// versions/{id}/{id}.json under the base folder, read and checked, or nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// The id is the Minecraft version, or the version, "-" and the loader build. Nothing, and
// no line, for an id that cannot name a folder (`version_id_with_build`), a file that cannot
// be read, does not parse or whose libraries are not a set a merge leaves; the version found
// has no Java.
[[nodiscard]] std::optional<InstalledVersion> load_installed_version(const std::filesystem::path& base,
                                                                     std::string_view game_version,
                                                                     const std::optional<std::string>& loader_version);

}  // namespace vantrel::game::minecraft_client
