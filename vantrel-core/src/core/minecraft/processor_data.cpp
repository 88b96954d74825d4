#include "core/minecraft/processor_data.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::minecraft {

std::optional<std::pair<std::string, std::string>> client_data_value(std::string_view key, const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto client = value.find("client");
  if (client == value.end() || !client->is_string()) return std::nullopt;
  return std::pair{std::string(key), client->get<std::string>()};
}

}  // namespace vantrel::core::minecraft
