#include "supervisor/world_import/staged_record.hpp"

#include "core/json/record.hpp"
#include "core/json/write.hpp"

namespace vantrel::supervisor::world_import {

namespace wi = core::engine::world_import;

std::string write_staged_record(const wi::Staged& record) {
  return core::json::write_pretty(core::json::to_node_typed(record));
}

std::optional<wi::Staged> read_staged_record(std::string_view bytes) {
  auto record = core::json::read_from_text<wi::Staged>(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace vantrel::supervisor::world_import
