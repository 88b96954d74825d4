#include "core/device_ws/protocol.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/reporting/redact.hpp"

namespace vantrel::core::device_ws {

json::Value device_error_json(std::string_view message) {
  json::Value value = json::Value::object();
  value["message"] = std::string(message);
  value["type"] = "error";
  return value;
}

json::Value peer_error_json(std::string_view message) { return device_error_json(message); }

json::Value rcon_response_json(std::string_view server_id, std::string_view response, bool success) {
  json::Value value = json::Value::object();
  value["response"] = std::string(response);
  value["serverId"] = std::string(server_id);
  value["success"] = success;
  value["type"] = "rcon-response";
  return value;
}

json::Value app_logs_json(std::string_view main_log, std::string_view renderer_log) {
  json::Value value = json::Value::object();
  value["mainLog"] = reporting::redact_sensitive_text(main_log);
  value["rendererLog"] = reporting::redact_sensitive_text(renderer_log);
  value["type"] = "app-logs";
  return value;
}

json::Value log_line_json(std::string_view server_id, std::string_view line, std::string_view timestamp) {
  json::Value value = json::Value::object();
  value["line"] = std::string(line);
  value["serverId"] = std::string(server_id);
  value["timestamp"] = std::string(timestamp);
  value["type"] = "log";
  return value;
}

}  // namespace vantrel::core::device_ws
