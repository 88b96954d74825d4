// What each of the host's servers has written to its console (the last 2000 lines,
// numbered), and which consoles are open. The loop records; the device WebSocket
// server's threads read at the same time, so one mutex guards it all.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/process_engine/console/history.hpp"

namespace vantrel::game::host_consoles {

struct ConsoleRegistry {
  std::mutex lock;  // guards the members below
  // Made the first time a server opens or records a line; kept while the host runs.
  std::map<std::string, supervisor::ConsoleHistory, std::less<>> histories;
  std::set<std::string, std::less<>> live;
  // Servers whose operator, whitelist and ban commands from the device console are also
  // saved to their stored settings.
  std::set<std::string, std::less<>> ops_sync;
};

// A server's console opens with an empty history (numbers go on from where they were).
void console_registry_open(ConsoleRegistry& registry, const std::string& server_id, bool ops_sync);
// Records one line without its terminal colour codes; the oldest goes past 2000.
void console_registry_insert(ConsoleRegistry& registry, std::string_view server_id, std::string_view line);
// Closes the console; its lines stay.
void console_registry_remove(ConsoleRegistry& registry, const std::string& server_id);
// The server's recorded lines, oldest first.
[[nodiscard]] std::vector<std::string> console_registry_lines(ConsoleRegistry& registry, const std::string& server_id);

}  // namespace vantrel::game::host_consoles
