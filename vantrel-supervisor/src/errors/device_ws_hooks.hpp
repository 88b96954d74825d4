// The host's hooks into the device WebSocket server that runs inside it: the console
// line feed that the server's browser sessions follow.
#pragma once

#include <cstdint>
#include <string>

#include "supervisor/channel.hpp"

namespace vantrel::supervisor::errors {

struct ConsoleMessage {
  std::string server_id;
  std::string line;
  std::uint64_t sequence = 0;
  bool answer = true;
};

// Hands the line to every session that listens at this moment; with none it is dropped.
// Never waits.
void publish_console_line(std::string server_id, std::string line);

// A new listener of the process-wide console channel (made on first use).
[[nodiscard]] Receiver<ConsoleMessage> subscribe_console_lines();

}  // namespace vantrel::supervisor::errors
