// The world of a Minecraft server folder, as backups and restores look for it.
#pragma once

#include <optional>
#include <string>

namespace vantrel::game::host_reports {

// The level name of the folder's "server.properties": "world" when the file cannot be
// read, nothing when no acceptable "level-name" line is there.
[[nodiscard]] std::optional<std::string> world_name_from_properties(const std::string& folder);

// Whether a world folder (the level name's, then "worlds") can be listed and has at least
// one entry.
[[nodiscard]] bool server_has_world(const std::string& folder);

}  // namespace vantrel::game::host_reports
