// The numbered console lines of one server: every line gets the next sequence number,
// the last 2000 are kept (fewer when they are long: at most 4 MiB of text), and a reader
// that keeps asking from the number it was given sees every line once, or learns that
// lines it had not seen were pushed out. The host's consoles and the embedded runtime
// keep their consoles this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "supervisor/device_ws/console/backend.hpp"

namespace vantrel::supervisor {

inline constexpr std::size_t console_history_capacity = 2000;
// Bytes of text kept at most: a server that prints long lines keeps fewer of them, so
// that each server's console costs the host a few MiB however it prints. The newest line
// is always kept.
inline constexpr std::size_t console_history_bytes = 4 * 1024 * 1024;

struct ConsoleHistoryLine {
  std::uint64_t number = 0;
  std::string text;
};

struct ConsoleHistory {
  // A ring: room for all 2000 lines is taken with the first line, so recording stays
  // constant time; `first` is the slot of the oldest line.
  std::vector<ConsoleHistoryLine> ring;
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t bytes = 0;         // of the kept lines' text
  std::uint64_t next = 0;        // the number of the next line; never goes back
  std::uint64_t cleared_at = 0;  // `next` when the history was last cleared
};

// Records one line; past 2000 lines or 4 MiB the oldest go.
void append_console_line(ConsoleHistory& history, std::string line);

// Drops every line; numbering goes on from where it was.
void clear_console_history(ConsoleHistory& history);

// The kept lines, oldest first.
[[nodiscard]] std::vector<std::string> console_history_lines(const ConsoleHistory& history);

// The first `max_lines` of the kept lines numbered `cursor` or later, the number of the
// next line, and how many lines the reader had not seen were pushed out by the limits.
// Lines dropped by a clear (a restart) are not counted as missed.
[[nodiscard]] device_ws::ConsoleBatch read_console_history(const ConsoleHistory& history, std::uint64_t cursor,
                                                           std::size_t max_lines = device_ws::every_kept_line);

}  // namespace vantrel::supervisor
