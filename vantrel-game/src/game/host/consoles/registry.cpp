#include "game/host/consoles/registry.hpp"

#include "core/minecraft/console.hpp"

namespace vantrel::game::host_consoles {
namespace {

supervisor::ConsoleHistory& history_of(ConsoleRegistry& registry, std::string_view server_id) {
  auto found = registry.histories.find(server_id);
  if (found == registry.histories.end())
    found = registry.histories.emplace(std::string(server_id), supervisor::ConsoleHistory{}).first;
  return found->second;
}

}  // namespace

void console_registry_open(ConsoleRegistry& registry, const std::string& server_id, bool ops_sync) {
  std::lock_guard guard(registry.lock);
  if (ops_sync) {
    registry.ops_sync.insert(server_id);
  } else {
    registry.ops_sync.erase(server_id);
  }
  supervisor::clear_console_history(history_of(registry, server_id));
  registry.live.insert(server_id);
}

void console_registry_insert(ConsoleRegistry& registry, std::string_view server_id, std::string_view line) {
  std::string clean = core::minecraft::strip_ansi_escapes(line);
  std::lock_guard guard(registry.lock);
  supervisor::append_console_line(history_of(registry, server_id), std::move(clean));
}

void console_registry_remove(ConsoleRegistry& registry, const std::string& server_id) {
  std::lock_guard guard(registry.lock);
  registry.live.erase(server_id);
}

std::vector<std::string> console_registry_lines(ConsoleRegistry& registry, const std::string& server_id) {
  std::lock_guard guard(registry.lock);
  const auto found = registry.histories.find(server_id);
  if (found == registry.histories.end()) return {};
  return supervisor::console_history_lines(found->second);
}

}  // namespace vantrel::game::host_consoles
