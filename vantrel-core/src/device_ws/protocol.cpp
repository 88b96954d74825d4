#include "core/device_ws/protocol.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::core::device_ws {

json::Value device_error_json(std::string_view message) {
  json::Value value = json::Value::object();
  value["message"] = std::string(message);
  value["type"] = "error";
  return value;
}

}  // namespace vantrel::core::device_ws
