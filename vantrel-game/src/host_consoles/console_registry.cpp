#include "game/host_consoles/console_registry.hpp"

#include "core/minecraft/console.hpp"

namespace vantrel::game::host_consoles {

void console_registry_open(ConsoleRegistry& registry, const std::string& server_id, bool ops_sync) {
  std::lock_guard guard(registry.lock);
  if (ops_sync) {
    registry.ops_sync.insert(server_id);
  } else {
    registry.ops_sync.erase(server_id);
  }
  ConsoleHistory& history = registry.histories[server_id];
  history.lines.clear();
  history.cleared_at = history.next;
  registry.live.insert(server_id);
}

void console_registry_insert(ConsoleRegistry& registry, const std::string& server_id, std::string_view line) {
  std::string clean = core::minecraft::strip_ansi_escapes(line);
  std::lock_guard guard(registry.lock);
  ConsoleHistory& history = registry.histories[server_id];
  if (history.lines.size() >= kConsoleHistoryLines) history.lines.pop_front();
  history.lines.emplace_back(history.next++, std::move(clean));
}

void console_registry_remove(ConsoleRegistry& registry, const std::string& server_id) {
  std::lock_guard guard(registry.lock);
  registry.live.erase(server_id);
}

std::vector<std::string> console_registry_lines(ConsoleRegistry& registry, const std::string& server_id) {
  std::lock_guard guard(registry.lock);
  std::vector<std::string> lines;
  if (auto found = registry.histories.find(server_id); found != registry.histories.end()) {
    lines.reserve(found->second.lines.size());
    for (const auto& [number, line] : found->second.lines) lines.push_back(line);
  }
  return lines;
}

}  // namespace vantrel::game::host_consoles
