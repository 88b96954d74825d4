// The JSON messages the device WebSocket server sends its peers. Each is a generic object,
// so its keys are written in ascending byte order.
#pragma once

#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::core::device_ws {

// {"message": message, "type": "error"}: the answer to every refusal.
[[nodiscard]] json::Value device_error_json(std::string_view message);

}  // namespace vantrel::core::device_ws
