// What each of the host's servers has written to its console (the last 2000 lines,
// numbered), and which consoles are open. The loop records; the device WebSocket
// server's threads read at the same time, so one mutex guards it all.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::game::host_consoles {

inline constexpr std::size_t kConsoleHistoryLines = 2000;

struct ConsoleHistory {
  std::deque<std::pair<std::uint64_t, std::string>> lines;  // oldest first
  std::uint64_t next = 0;        // the number of the next line; never goes back
  std::uint64_t cleared_at = 0;  // `next` when the history was last cleared
};

struct ConsoleRegistry {
  std::mutex lock;  // guards the members below
  std::map<std::string, ConsoleHistory> histories;
  std::set<std::string> live;
  std::set<std::string> ops_sync;
};

// A server's console opens with an empty history (numbers go on from where they were).
void console_registry_open(ConsoleRegistry& registry, const std::string& server_id, bool ops_sync);
// Records one line without its terminal colour codes; the oldest goes past 2000.
void console_registry_insert(ConsoleRegistry& registry, const std::string& server_id, std::string_view line);
// Closes the console; its lines stay.
void console_registry_remove(ConsoleRegistry& registry, const std::string& server_id);
// The server's recorded lines, oldest first.
[[nodiscard]] std::vector<std::string> console_registry_lines(ConsoleRegistry& registry, const std::string& server_id);

}  // namespace vantrel::game::host_consoles
