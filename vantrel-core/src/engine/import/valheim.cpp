#include "core/engine/import/valheim.hpp"

#include <fmt/format.h>

namespace vantrel::core::engine::world_import {

// Valheim worlds cannot be read yet: every pick is refused as for a game without an importer.
ImportOutcome import_valheim_world(const WorldPick&, const ImportOptions&) {
  return import_outcome::Refuse{
      {ImportRefusalCode::no_importer, fmt::format("Vantrel can't import worlds for {} yet.", "Valheim")}};
}

}  // namespace vantrel::core::engine::world_import
