// Reading descriptor records from JSON text in tests, by the same path as the program:
// text parsed to a value (nesting up to 127), then read by the shared record rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::descriptor::testing {

template <class T>
std::expected<T, DescriptorReadError> read_as(std::string_view text) {
  auto value = json::parse_value(text, {.max_depth = 127});
  if (!value) return std::unexpected(DescriptorReadError{"not JSON: " + value.error().text()});
  return read_descriptor_part<T>(std::move(*value));
}

inline std::expected<GameDescriptor, DescriptorReadError> read_descriptor(std::string_view text) {
  auto value = json::parse_value(text, {.max_depth = 127});
  if (!value) return std::unexpected(DescriptorReadError{"not JSON: " + value.error().text()});
  return deserialize_game_descriptor(std::move(*value));
}

// The record as compact JSON in declared member order, for readable failure output.
template <class T>
std::string compact(const T& record) {
  return json::write_compact(json::to_node_typed(record));
}

}  // namespace vantrel::core::descriptor::testing
