#include "supervisor/device_ws/console/embedded_backend.hpp"

#include <string>

#include "supervisor/device_ws/runtime/shared_state.hpp"
#include "supervisor/executor/embedded_runtime.hpp"

namespace vantrel::supervisor::device_ws {

std::vector<std::string> EmbeddedConsoleBackend::list_consoles() {
  const EmbeddedSnapshot snapshot = embedded_runtime_snapshot(native_runtime_global());
  if (!snapshot.server_id) return {};
  return {*snapshot.server_id};
}

ConsoleBatch EmbeddedConsoleBackend::read_console(std::string_view server_id, std::uint64_t cursor,
                                                  std::size_t max_lines) {
  return embedded_runtime_read_console(native_runtime_global(), server_id, cursor, max_lines);
}

std::expected<std::string, std::string> EmbeddedConsoleBackend::send_console_command(std::string_view server_id,
                                                                                     std::string_view command) {
  EmbeddedRuntime& runtime = native_runtime_global();
  const EmbeddedSnapshot snapshot = embedded_runtime_snapshot(runtime);
  if (!snapshot.server_id || *snapshot.server_id != server_id) return std::unexpected("The server is not running.");
  if (auto sent = embedded_runtime_send_command(runtime, server_id, std::string(command)); !sent) {
    return std::unexpected(sent.error());
  }
  return std::string();
}

void EmbeddedConsoleBackend::push_console_line(std::string_view server_id, std::string_view line) {
  (void)embedded_runtime_record_line(native_runtime_global(), server_id, std::string(line));
}

bool EmbeddedConsoleBackend::syncs_access_lists(std::string_view) { return true; }

std::shared_ptr<ConsoleBackend> console_backend(const DeviceWsShared& server) {
  if (server.config.console_backend) return server.config.console_backend;
  return std::make_shared<EmbeddedConsoleBackend>();
}

}  // namespace vantrel::supervisor::device_ws
