#include "supervisor/executor/embedded_runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "core/unicode.hpp"

namespace vantrel::supervisor {
namespace {

// The slot's server, when one runs there with that id and takes commands. Call under
// the runtime's lock.
bool takes_commands(const EmbeddedRuntime& runtime, std::string_view server_id) {
  return runtime.server_id && *runtime.server_id == server_id && runtime.run_state == EmbeddedRunState::running &&
         runtime.command_sink;
}

}  // namespace

EmbeddedRuntime& native_runtime_global() {
  // Never destroyed: threads of the device WebSocket server may still ask while the
  // process ends.
  static EmbeddedRuntime* const runtime = new EmbeddedRuntime();
  return *runtime;
}

EmbeddedSnapshot embedded_runtime_snapshot(EmbeddedRuntime& runtime) {
  std::lock_guard guard(runtime.lock);
  return EmbeddedSnapshot{runtime.server_id, runtime.run_state};
}

std::vector<std::string> embedded_runtime_history(EmbeddedRuntime& runtime, std::string_view server_id) {
  std::lock_guard guard(runtime.lock);
  if (!runtime.server_id || *runtime.server_id != server_id) return {};
  return console_history_lines(runtime.history);
}

device_ws::ConsoleBatch embedded_runtime_read_console(EmbeddedRuntime& runtime, std::string_view server_id,
                                                      std::uint64_t cursor, std::size_t max_lines) {
  std::lock_guard guard(runtime.lock);
  if (!runtime.server_id || *runtime.server_id != server_id) return device_ws::no_console_lines(cursor);
  return read_console_history(runtime.history, cursor, max_lines);
}

bool embedded_runtime_record_line(EmbeddedRuntime& runtime, std::string_view server_id, std::string line) {
  std::lock_guard guard(runtime.lock);
  if (!runtime.server_id || *runtime.server_id != server_id) return false;
  append_console_line(runtime.history, std::move(line));
  return true;
}

std::expected<void, std::string> embedded_runtime_send_command(EmbeddedRuntime& runtime, std::string_view server_id,
                                                               std::string command) {
  std::lock_guard guard(runtime.lock);
  if (!takes_commands(runtime, server_id)) return std::unexpected("Server is not running");
  runtime.command_sink(std::move(command));
  return {};
}

bool embedded_runtime_console_input(EmbeddedRuntime& runtime, std::string_view server_id, std::string input) {
  std::lock_guard guard(runtime.lock);
  if (!takes_commands(runtime, server_id)) return false;
  runtime.command_sink(std::move(input));
  return true;
}

std::expected<void, std::string> embedded_runtime_run(const std::expected<void, std::string>& start_result,
                                                      std::string_view server_name, std::uint16_t port,
                                                      const std::function<void(std::string)>& on_line,
                                                      const std::function<void()>& on_ready,
                                                      const std::atomic<bool>& stop_flag) {
  if (!start_result) {
    on_line(fmt::format("[Vantrel] server failed: {}", start_result.error()));
    return std::unexpected(start_result.error());
  }
  on_line(fmt::format("[Vantrel] starting {} on port {}", server_name, port));
  on_line("[Vantrel] Done! For help, type \"help\"");
  on_ready();
  while (!stop_flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  on_line("[Vantrel] stopping, saving world");
  return {};
}

std::expected<void, std::string> embedded_runtime_check_command(std::string_view command) {
  if (core::unicode::trim_white_space(command).empty()) return std::unexpected("empty command");
  return {};
}

}  // namespace vantrel::supervisor
