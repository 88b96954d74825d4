// What the host reaches of the device WebSocket server from its own threads: whether the
// server runs, and the process-wide console channel on which console answers travel to
// every browser session that follows the server they came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "supervisor/threads/broadcast_channel.hpp"

namespace vantrel::supervisor::errors {

// One message of the console channel.
struct RconBroadcastItem {
  std::string server_id;
  std::string response;
  std::uint64_t origin = 0;  // the peer that asked; 0: no peer (peer ids start at 1)
  bool success = false;

  friend bool operator==(const RconBroadcastItem&, const RconBroadcastItem&) = default;
};

// Items a session may fall behind before it loses the oldest.
inline constexpr std::size_t rcon_broadcast_capacity = 64;

// The console channel, made on first use and never closed.
[[nodiscard]] BroadcastChannel<RconBroadcastItem>& rcon_broadcast();

// Sends {server_id, line, 0, true} to every session subscribed now; with none, the line is
// dropped. Never waits.
void publish_console_line(std::string_view server_id, std::string_view line);

// Whether the device WebSocket server is running in this process; false when its slot's
// lock was broken by a failure.
[[nodiscard]] bool device_ws_running();

}  // namespace vantrel::supervisor::errors
