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
#include "supervisor/world_import/staging_stop.hpp"

namespace vantrel::supervisor::world_import {

inline constexpr int kMostImporterCalls = 4;

// A staging stopped from outside (StagingStop) while it wrote: what it wrote is taken back,
// unless something else changed the staging folder meanwhile (`taken_back` false: what is
// left there is named in the journal, for the next staging).
struct StagingStopped {
  bool taken_back = true;
  friend bool operator==(const StagingStopped&, const StagingStopped&) = default;
};

// How staging ends: the importer's plan carried out, the worlds to choose from, why not, or
// stopped.
using StagingResult =
    std::variant<core::engine::world_import::StagePlan, std::vector<core::engine::world_import::ImportCandidate>,
                 core::engine::world_import::ImportRefusal, StagingStopped>;

// Stages the world the player picked at `source` (relative to the current folder when not
// absolute; a picked file brings its backup copy beside it along) into `stage`, an
// absolute folder that is empty or absent, through the importer of `descriptor`'s game.
// A `stage` inside what was picked, or inside a folder that a link in it leads to, is
// refused before anything is written. Everything is written, and a failed staging taken
// away again, below the folder that was checked, never through its path again; a copy
// the world is whole without that cannot be read is left out. What the pick left out is
// named after the importer's own warnings, or after a refusal that finds no world.
// Progress events go to `emit` while the world is copied. `stop` (none: never stopped) is
// met before the first write and between chunks of the copy, up to the moment the record is
// put in place; the world is on the disk before that.
[[nodiscard]] StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                                        StagingFolder stage, const core::engine::world_import::ImportOptions& options,
                                        const core::engine::world_import::EmitImportEvent& emit,
                                        std::span<const core::engine::world_import::WorldImporter> importers =
                                            core::engine::world_import::world_importers(),
                                        StagingStop* stop = nullptr);
// The same with the staging folder opened here.
[[nodiscard]] StagingResult stage_world(const core::descriptor::GameDescriptor& descriptor, std::string_view source,
                                        const std::filesystem::path& stage,
                                        const core::engine::world_import::ImportOptions& options,
                                        const core::engine::world_import::EmitImportEvent& emit,
                                        std::span<const core::engine::world_import::WorldImporter> importers =
                                            core::engine::world_import::world_importers(),
                                        StagingStop* stop = nullptr);

}  // namespace vantrel::supervisor::world_import
