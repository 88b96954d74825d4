// The world of a server folder, as backups and restores look for it: a Minecraft world
// folder, or the save paths the runner recorded for a game that keeps its world elsewhere;
// and the folder a server folder that is a link leads to.
#pragma once

#include <filesystem>
#include <string>

#include "supervisor/restic/restore_folders.hpp"

namespace vantrel::game::host_reports {

// The restore puts worlds back where this reads their name, so both share one reader.
using supervisor::restic::world_name_from_properties;

// Whether a world folder (the level name's, then "worlds") or a recorded save path can be
// listed and has at least one entry, or is a file.
[[nodiscard]] bool server_has_world(const std::string& folder);

// The folder that backups and restores act on. When `working_dir` is itself a symbolic
// link (a server kept on another disk), the folder it leads to, every link resolved:
// restic would store the link and nothing below it. Any other `working_dir`, one below a
// linked parent folder included, is given back as it is, so that the paths its snapshots
// record stay what they always were; so is a link that leads nowhere.
[[nodiscard]] std::filesystem::path server_folder_behind_link(const std::string& working_dir);

// True when the world (as `server_has_world` looks for it) holds files, yet every one of
// them lies behind a symbolic link below the folder: restic stores a link as a link, so a
// backup of the folder would hold none of them.
[[nodiscard]] bool world_files_all_behind_links(const std::string& folder);

}  // namespace vantrel::game::host_reports
