// World staging: turns what the player picked (a folder, a zip, or one file) into a
// staging folder a new server can start from. It lists the pick, lets the game's importer
// look at it, checks the importer's plan, copies the world into `files/` and writes
// `import.json`. The pick is only read; everything written lies in the staging folder, and
// a staging that fails after it began writing leaves that folder as it found it.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/import/import_event.hpp"
#include "core/engine/import/importer.hpp"
#include "supervisor/world_import/staging_folder.hpp"

namespace vantrel::supervisor::world_import {

inline constexpr int kMostImporterCalls = 4;

// How staging ends: the importer's plan carried out, the worlds to choose from, or why not.
using StagingResult =
    std::variant<core::engine::world_import::StagePlan, std::vector<core::engine::world_import::ImportCandidate>,
                 core::engine::world_import::ImportRefusal>;

// Stages the world the player picked at `source` (relative to the current folder when not
// absolute; a picked file brings its backup copy beside it along) into `stage`, an
// absolute folder that is empty or absent, through the importer of `descriptor`'s game.
// A `stage` inside what was picked, or inside a folder that a link in it leads to, is
// refused before anything is written. Everything is written, and a failed staging taken
// away again, below the folder that was checked, never through its path again; a copy
// the world is whole without that cannot be read is left out. What the pick left out is
// named after the importer's own warnings, or after a refusal that finds no world.
// Progress events go to `emit` while the world is copied.
[[nodiscard]] StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                                        StagingFolder stage, const core::engine::world_import::ImportOptions& options,
                                        const core::engine::world_import::EmitImportEvent& emit,
                                        std::span<const core::engine::world_import::WorldImporter> importers =
                                            core::engine::world_import::world_importers());
// The same with the staging folder opened here.
[[nodiscard]] StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                                        const std::filesystem::path& stage,
                                        const core::engine::world_import::ImportOptions& options,
                                        const core::engine::world_import::EmitImportEvent& emit,
                                        std::span<const core::engine::world_import::WorldImporter> importers =
                                            core::engine::world_import::world_importers());

}  // namespace vantrel::supervisor::world_import
