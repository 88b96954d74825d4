#include "supervisor/process_engine/console/history.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::supervisor {
namespace {

const ConsoleHistoryLine& history_line_at(const ConsoleHistory& history, std::size_t index) {
  return history.ring[(history.first + index) % console_history_capacity];
}

// Lets the oldest line go, its memory with it.
void drop_oldest_line(ConsoleHistory& history) {
  std::string& text = history.ring[history.first].text;
  history.bytes -= text.size();
  std::string().swap(text);
  history.first = (history.first + 1) % console_history_capacity;
  --history.count;
}

}  // namespace

void append_console_line(ConsoleHistory& history, std::string line) {
  if (history.ring.empty()) history.ring.resize(console_history_capacity);
  if (history.count == console_history_capacity) drop_oldest_line(history);
  while (history.count > 0 && history.bytes + line.size() > console_history_bytes) drop_oldest_line(history);
  history.bytes += line.size();
  history.ring[(history.first + history.count) % console_history_capacity] =
      ConsoleHistoryLine{history.next++, std::move(line)};
  ++history.count;
}

void clear_console_history(ConsoleHistory& history) {
  for (std::size_t i = 0; i < history.count; ++i) {
    std::string().swap(history.ring[(history.first + i) % console_history_capacity].text);
  }
  history.first = 0;
  history.count = 0;
  history.bytes = 0;
  history.cleared_at = history.next;
}

std::vector<std::string> console_history_lines(const ConsoleHistory& history) {
  std::vector<std::string> lines;
  lines.reserve(history.count);
  for (std::size_t i = 0; i < history.count; ++i) lines.push_back(history_line_at(history, i).text);
  return lines;
}

device_ws::ConsoleBatch read_console_history(const ConsoleHistory& history, std::uint64_t cursor,
                                             std::size_t max_lines) {
  device_ws::ConsoleBatch batch;
  batch.next_cursor = history.next;
  const std::uint64_t oldest = history.count == 0 ? history.next : history_line_at(history, 0).number;
  // Lines before the clear mark went with a restart, not for want of room.
  const std::uint64_t owed_from = std::max(cursor, history.cleared_at);
  batch.missed = oldest > owed_from ? oldest - owed_from : 0;
  batch.fell_behind = batch.missed > 0;
  // Numbers are consecutive from the oldest kept line, so the first line owed is found
  // by subtraction.
  const std::uint64_t skip = cursor > oldest ? cursor - oldest : 0;
  const std::uint64_t first = oldest + std::min<std::uint64_t>(skip, history.count);
  if (skip < history.count) {
    const std::size_t taken = std::min<std::uint64_t>(history.count - skip, max_lines);
    batch.lines.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i) {
      batch.lines.push_back(history_line_at(history, static_cast<std::size_t>(skip) + i).text);
    }
  }
  batch.resume_cursor = std::max(cursor, first + batch.lines.size());
  return batch;
}

}  // namespace vantrel::supervisor
