#include "core/engine/import/importer.hpp"

#include <array>

#include <fmt/format.h>

#include "core/engine/import/hytale.hpp"
#include "core/engine/import/palworld.hpp"
#include "core/engine/import/terraria.hpp"
#include "core/engine/import/valheim.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::array<WorldImporter, 4> kWorldImporters{{
    {"hytale", import_hytale_world},
    {"palworld", import_palworld_world},
    {"terraria", import_terraria_world},
    {"valheim", import_valheim_world},
}};

}  // namespace

std::string_view refusal_code_text(ImportRefusalCode code) {
  switch (code) {
    case ImportRefusalCode::no_importer: return "no_importer";
    case ImportRefusalCode::no_world: return "no_world";
    case ImportRefusalCode::unsupported_world: return "unsupported_world";
    case ImportRefusalCode::too_new: return "too_new";
    case ImportRefusalCode::too_large: return "too_large";
    case ImportRefusalCode::unsafe_path: return "unsafe_path";
    case ImportRefusalCode::read_failed: return "read_failed";
  }
  return "read_failed";
}

ImportRefusal unmatched_world_refusal(std::string_view world, std::span<const std::string> ids) {
  constexpr std::size_t kMostListed = 32;
  std::string listed;
  for (std::size_t i = 0; i < ids.size() && i < kMostListed; ++i) {
    if (i > 0) listed += ", ";
    listed += fmt::format("\"{}\"", ids[i]);
  }
  if (ids.size() > kMostListed) listed += fmt::format(" and {} more", ids.size() - kMostListed);
  return ImportRefusal{
      ImportRefusalCode::no_world,
      fmt::format("There is no world \"{}\" in what you picked. The ids of its worlds, for --world: {}.", world,
                  listed)};
}

std::span<const WorldImporter> world_importers() { return kWorldImporters; }

const WorldImporter* find_world_importer(std::span<const WorldImporter> importers, std::string_view game_id) {
  for (const WorldImporter& importer : importers) {
    if (importer.game == game_id) return &importer;
  }
  return nullptr;
}

}  // namespace vantrel::core::engine::world_import
