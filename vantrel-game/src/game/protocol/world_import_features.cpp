#include "game/protocol/world_import_features.hpp"

#include "core/engine/import/importer.hpp"

namespace vantrel::game::protocol {

void append_world_import_features(std::vector<std::string>& names) {
  for (const auto& importer : core::engine::world_import::world_importers()) {
    names.push_back("world-import:" + std::string(importer.game));
  }
}

}  // namespace vantrel::game::protocol
