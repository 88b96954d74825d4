// How a game presents itself in the catalogue of games; held for callers that show it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

struct Catalog {
  std::string blurb;
  std::string accent;  // "#" and six hexadecimal digits, or empty
  std::string art;
  std::optional<bool> listed;  // none: the descriptor does not say

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Catalog& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Catalog& value);

[[nodiscard]] std::expected<Catalog, DescriptorReadError> deserialize_catalog(json::Value value);

}  // namespace vantrel::core::descriptor
