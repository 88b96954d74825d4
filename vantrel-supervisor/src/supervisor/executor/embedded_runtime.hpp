// The process-wide slot for a game server that would run inside this process instead of
// as an owned child tree. Nothing places a server in it, so it answers every console
// question as a slot that hosts no server; the device WebSocket server falls back to it
// when it has no console backend of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/process_engine/console/history.hpp"

namespace vantrel::supervisor {

// Room in the console history ring.
inline constexpr std::size_t embedded_history_lines = 2000;

enum class EmbeddedRunState { not_running, running };

struct EmbeddedRuntime {
  std::mutex lock;  // guards every member below
  std::optional<std::string> server_id;
  EmbeddedRunState run_state = EmbeddedRunState::not_running;
  // The hosted server's numbered console lines, the last `embedded_history_lines` kept.
  ConsoleHistory history;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Where console commands of a running server go.
  std::function<void(std::string)> command_sink;
};

// The one runtime of this process, made on first use (once, whichever threads ask).
[[nodiscard]] EmbeddedRuntime& native_runtime_global();

struct EmbeddedSnapshot {
  std::optional<std::string> server_id;
  EmbeddedRunState run_state = EmbeddedRunState::not_running;
};

// Each of these takes the runtime's lock for its whole duration.
[[nodiscard]] EmbeddedSnapshot embedded_runtime_snapshot(EmbeddedRuntime& runtime);
// The history of the server with that id; empty for any other id.
[[nodiscard]] std::vector<std::string> embedded_runtime_history(EmbeddedRuntime& runtime, std::string_view server_id);
// The hosted server's lines from `cursor` on, `max_lines` at most; for any other id none,
// at the reader's own position.
[[nodiscard]] device_ws::ConsoleBatch embedded_runtime_read_console(EmbeddedRuntime& runtime,
                                                                    std::string_view server_id, std::uint64_t cursor,
                                                                    std::size_t max_lines);
// Records a line of server output for the hosted server of that id; false (the line
// dropped) for any other id.
bool embedded_runtime_record_line(EmbeddedRuntime& runtime, std::string_view server_id, std::string line);
// Hands the command to the running server of that id, or refuses with
// "Server is not running".
[[nodiscard]] std::expected<void, std::string> embedded_runtime_send_command(EmbeddedRuntime& runtime,
                                                                             std::string_view server_id,
                                                                             std::string command);
// Console input for the server of that id; false when no running server took it (the
// input is then dropped).
bool embedded_runtime_console_input(EmbeddedRuntime& runtime, std::string_view server_id, std::string input);

// Runs a server in the slot until `stop_flag` is raised, telling its console through
// `on_line` and its readiness through `on_ready`. A failed start is told and returned.
[[nodiscard]] std::expected<void, std::string> embedded_runtime_run(
    const std::expected<void, std::string>& start_result, std::string_view server_name, std::uint16_t port,
    const std::function<void(std::string)>& on_line, const std::function<void()>& on_ready,
    const std::atomic<bool>& stop_flag);

// Refuses a command that is blank after trimming white space with "empty command".
[[nodiscard]] std::expected<void, std::string> embedded_runtime_check_command(std::string_view command);

}  // namespace vantrel::supervisor
