// The importer of Valheim worlds: folder worlds of Valheim 1.0 (save generations and chunk
// files) and pre-1.0 worlds (a .fwl beside its .db). It finds every world in the pick,
// hides backups of worlds that are themselves there, reads only the start of each world's
// metadata and marker or data file, and stages the chosen world into save/worlds_local.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

[[nodiscard]] ImportOutcome import_valheim_world(const WorldPick& pick, const ImportOptions& options);

// The copies of a folder world at `generation`: its save files of that generation and its
// chunk files, to save/worlds_local/{server name}/ with their paths below the folder.
[[nodiscard]] std::vector<FileCopy> valheim_folder_copies(std::span<const PickEntry> entries, std::string_view folder,
                                                          std::uint64_t generation, std::string_view server_name);

}  // namespace vantrel::core::engine::world_import
