// The importer of Hytale worlds.
#pragma once

#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

[[nodiscard]] ImportOutcome import_hytale_world(const WorldPick& pick, const ImportOptions& options);

}  // namespace vantrel::core::engine::world_import
