// The consoles of the embedded server runtime, for a device WebSocket server started
// without a console backend of its own, and the choice between the two.
#pragma once

#include <memory>

#include "supervisor/device_ws/console/backend.hpp"

namespace vantrel::supervisor::device_ws {

struct DeviceWsShared;

// Stateless: every operation reads the process-wide embedded runtime (made on first use).
class EmbeddedConsoleBackend final : public ConsoleBackend {
 public:
  [[nodiscard]] std::vector<std::string> list_consoles() override;
  [[nodiscard]] ConsoleBatch read_console(std::string_view server_id, std::uint64_t cursor,
                                          std::size_t max_lines) override;
  // Success has an empty reply: what the command prints arrives in the console.
  [[nodiscard]] std::expected<std::string, std::string> send_console_command(std::string_view server_id,
                                                                             std::string_view command) override;
  void push_console_line(std::string_view server_id, std::string_view line) override;
  [[nodiscard]] bool syncs_access_lists(std::string_view server_id) override;
};

// The configured backend, else the embedded runtime's.
[[nodiscard]] std::shared_ptr<ConsoleBackend> console_backend(const DeviceWsShared& server);

}  // namespace vantrel::supervisor::device_ws
