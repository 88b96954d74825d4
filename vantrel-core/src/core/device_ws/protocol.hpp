// The JSON messages the device WebSocket server sends its peers. Each is a generic object,
// so its keys are written in ascending byte order.
#pragma once

#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::core::device_ws {

// {"message": message, "type": "error"}: the answer to every refusal.
[[nodiscard]] json::Value device_error_json(std::string_view message);
// The same object; the name the message dispatch uses.
[[nodiscard]] json::Value peer_error_json(std::string_view message);

// {"response", "serverId", "success", "type": "rcon-response"}: a console command's answer,
// to its sender and to the server's other followers.
[[nodiscard]] json::Value rcon_response_json(std::string_view server_id, std::string_view response, bool success);

// {"mainLog", "rendererLog", "type": "app-logs"}, each text with its secrets redacted.
[[nodiscard]] json::Value app_logs_json(std::string_view main_log, std::string_view renderer_log);

// {"line", "serverId", "timestamp", "type": "log"}: one live console line.
[[nodiscard]] json::Value log_line_json(std::string_view server_id, std::string_view line, std::string_view timestamp);

}  // namespace vantrel::core::device_ws
