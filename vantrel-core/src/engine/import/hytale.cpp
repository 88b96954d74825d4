#include "core/engine/import/hytale.hpp"

#include <fmt/format.h>

namespace vantrel::core::engine::world_import {

// Hytale worlds cannot be read yet: every pick is refused as for a game without an importer.
ImportOutcome import_hytale_world(const WorldPick&, const ImportOptions&) {
  return import_outcome::Refuse{
      {ImportRefusalCode::no_importer, fmt::format("Vantrel can't import worlds for {} yet.", "Hytale")}};
}

}  // namespace vantrel::core::engine::world_import
