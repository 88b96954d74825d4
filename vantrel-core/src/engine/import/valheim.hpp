// The importer of Valheim worlds.
#pragma once

#include "core/engine/import/importer.hpp"

namespace vantrel::core::engine::world_import {

[[nodiscard]] ImportOutcome import_valheim_world(const WorldPick& pick, const ImportOptions& options);

}  // namespace vantrel::core::engine::world_import
