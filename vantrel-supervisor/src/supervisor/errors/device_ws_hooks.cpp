#include "supervisor/errors/device_ws_hooks.hpp"

#include "supervisor/device_ws/server.hpp"

namespace vantrel::supervisor::errors {

BroadcastChannel<RconBroadcastItem>& rcon_broadcast() {
  static BroadcastChannel<RconBroadcastItem> channel(rcon_broadcast_capacity);
  return channel;
}

void publish_console_line(std::string_view server_id, std::string_view line) {
  rcon_broadcast().send(RconBroadcastItem{std::string(server_id), std::string(line), 0, true});
}

bool device_ws_running() { return device_ws::device_ws_slot_filled(); }

}  // namespace vantrel::supervisor::errors
