// The console operations through which the device WebSocket server reads and feeds the
// consoles of this computer's game servers. Whoever starts the server provides them (the
// host, over its consoles registry); the server never sees how a backend keeps its lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::device_ws {

// The answer of `read_console`.
struct ConsoleBatch {
  std::vector<std::string> lines;  // oldest first, no more than were asked for
  std::uint64_t next_cursor = 0;   // the number the console's next line will get
  // Lines the reader had not seen were discarded by the console's length limit (not by
  // a clear).
  bool fell_behind = false;
  // How many they were: they lay between the reader's cursor and `lines`.
  std::uint64_t missed = 0;
  // The cursor just past the last of `lines`, where the reader goes on once it has taken
  // them all: `next_cursor` unless lines were left out for the count asked for.
  std::uint64_t resume_cursor = 0;
};

// A count of lines to read that takes every line a console keeps.
inline constexpr std::size_t every_kept_line = std::numeric_limits<std::size_t>::max();

// The answer for a server without a console: no line, and the reader's cursor as it was.
[[nodiscard]] inline ConsoleBatch no_console_lines(std::uint64_t cursor) {
  return {.lines = {}, .next_cursor = cursor, .fell_behind = false, .missed = 0, .resume_cursor = cursor};
}

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;

  // Ids of the servers that have a console now.
  [[nodiscard]] virtual std::vector<std::string> list_consoles() = 0;
  // The first `max_lines` of the kept lines of `server_id` numbered `cursor` or later.
  [[nodiscard]] virtual ConsoleBatch read_console(std::string_view server_id, std::uint64_t cursor,
                                                  std::size_t max_lines) = 0;
  // Runs one console command and may wait for the server; the reply, or an error text.
  [[nodiscard]] virtual std::expected<std::string, std::string> send_console_command(std::string_view server_id,
                                                                                     std::string_view command) = 0;
  // Adds a notice line to the server's console, for every follower to see.
  virtual void push_console_line(std::string_view server_id, std::string_view line) = 0;
  // Whether an operator, whitelist or ban change typed into that server's console is to be
  // saved to the server's settings.
  [[nodiscard]] virtual bool syncs_access_lists(std::string_view server_id) = 0;
};

}  // namespace vantrel::supervisor::device_ws
