// The world of a server folder, as backups and restores look for it: a Minecraft world
// folder, or the save paths the runner recorded for a game that keeps its world elsewhere.
#pragma once

#include <string>

#include "supervisor/restic/restore_folders.hpp"

namespace vantrel::game::host_reports {

// The restore puts worlds back where this reads their name, so both share one reader.
using supervisor::restic::world_name_from_properties;

// Whether a world folder (the level name's, then "worlds") or a recorded save path can be
// listed and has at least one entry, or is a file.
[[nodiscard]] bool server_has_world(const std::string& folder);

}  // namespace vantrel::game::host_reports
