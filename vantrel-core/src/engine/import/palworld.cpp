#include "core/engine/import/palworld.hpp"

#include <fmt/format.h>

namespace vantrel::core::engine::world_import {

// Palworld worlds cannot be read yet: every pick is refused as for a game without an importer.
ImportOutcome import_palworld_world(const WorldPick&, const ImportOptions&) {
  return import_outcome::Refuse{
      {ImportRefusalCode::no_importer, fmt::format("Vantrel can't import worlds for {} yet.", "Palworld")}};
}

}  // namespace vantrel::core::engine::world_import
