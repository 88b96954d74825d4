#include "supervisor/process_engine/console/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::supervisor {
namespace {

ConsoleHistory history_of(int lines) {
  ConsoleHistory history;
  for (int i = 0; i < lines; ++i) append_console_line(history, "line " + std::to_string(i));
  return history;
}

TEST(ConsoleHistory, KeepsTheLast2000LinesAndTellsAReaderWhatItMissed) {
  ConsoleHistory history = history_of(2001);
  const device_ws::ConsoleBatch from_start = read_console_history(history, 0);
  ASSERT_EQ(from_start.lines.size(), 2000u);
  EXPECT_EQ(from_start.lines.front(), "line 1");
  EXPECT_EQ(from_start.lines.back(), "line 2000");
  EXPECT_EQ(from_start.next_cursor, 2001u);
  EXPECT_TRUE(from_start.fell_behind);

  const device_ws::ConsoleBatch caught_up = read_console_history(history, from_start.next_cursor);
  EXPECT_TRUE(caught_up.lines.empty());
  EXPECT_EQ(caught_up.next_cursor, 2001u);
  EXPECT_FALSE(caught_up.fell_behind);

  // A reader at the oldest kept line missed nothing; one line before it did.
  EXPECT_FALSE(read_console_history(history, 1).fell_behind);
  EXPECT_EQ(read_console_history(history, 1).lines.size(), 2000u);
  const device_ws::ConsoleBatch tail = read_console_history(history, 1995);
  EXPECT_EQ(tail.lines,
            (std::vector<std::string>{"line 1995", "line 1996", "line 1997", "line 1998", "line 1999", "line 2000"}));
  EXPECT_FALSE(tail.fell_behind);
  // A cursor past the end (a reader of an earlier, longer history) gets nothing.
  EXPECT_TRUE(read_console_history(history, 5000).lines.empty());
  EXPECT_FALSE(read_console_history(history, 5000).fell_behind);
}

TEST(ConsoleHistory, AClearKeepsTheNumberingAndIsNoGap) {
  ConsoleHistory history = history_of(10);
  clear_console_history(history);
  EXPECT_TRUE(console_history_lines(history).empty());
  const device_ws::ConsoleBatch empty = read_console_history(history, 3);
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_EQ(empty.next_cursor, 10u);
  EXPECT_FALSE(empty.fell_behind);

  append_console_line(history, "after restart");
  const device_ws::ConsoleBatch old_reader = read_console_history(history, 3);
  EXPECT_EQ(old_reader.lines, std::vector<std::string>{"after restart"});
  EXPECT_EQ(old_reader.next_cursor, 11u);
  EXPECT_FALSE(old_reader.fell_behind);

  // Lines pushed out after the clear are missed again.
  for (int i = 0; i < 2000; ++i) append_console_line(history, "more");
  EXPECT_TRUE(read_console_history(history, 10).fell_behind);
  EXPECT_FALSE(read_console_history(history, 11).fell_behind);
}

// A reader that asks for a few lines at a time gets them in order, with how many it
// missed before the first (lines pushed out, never lines a restart cleared) and where to
// go on from: what it is given and what it is told of add up to every line printed.
TEST(ConsoleHistory, APartReadSaysWhereToGoOnAndHowManyWereMissed) {
  struct Case {
    const char* label;
    int printed;
    bool restart_at_10;  // lines 0 to 9 printed before a restart
    std::uint64_t cursor;
    std::size_t max_lines;
    std::vector<std::string> lines;
    std::uint64_t missed;
    std::uint64_t resume;
  };
  const std::vector<Case> cases = {
      {"from the start", 5, false, 0, 2, {"line 0", "line 1"}, 0, 2},
      {"the rest", 5, false, 2, 10, {"line 2", "line 3", "line 4"}, 0, 5},
      {"caught up", 5, false, 5, 10, {}, 0, 5},
      {"pushed out", 2500, false, 100, 3, {"line 500", "line 501", "line 502"}, 400, 503},
      {"pushed out, nothing asked", 2500, false, 100, 0, {}, 400, 500},
      {"a restart is no gap", 12, true, 4, 5, {"line 10", "line 11"}, 0, 12},
      {"pushed out after a restart", 2020, true, 4, 1, {"line 20"}, 10, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConsoleHistory history;
    for (int i = 0; i < c.printed; ++i) {
      if (c.restart_at_10 && i == 10) clear_console_history(history);
      append_console_line(history, "line " + std::to_string(i));
    }
    const device_ws::ConsoleBatch batch = read_console_history(history, c.cursor, c.max_lines);
    EXPECT_EQ(batch.lines, c.lines);
    EXPECT_EQ(batch.missed, c.missed);
    EXPECT_EQ(batch.fell_behind, c.missed > 0);
    EXPECT_EQ(batch.resume_cursor, c.resume);
    EXPECT_EQ(batch.next_cursor, static_cast<std::uint64_t>(c.printed));
  }
}

// "line <number>", padded to `bytes`.
std::string padded_line(int number, std::size_t bytes) {
  std::string line = "line " + std::to_string(number) + " ";
  line.resize(bytes, 'x');
  return line;
}

// Long lines are kept only up to the bytes the history holds, the newest: fewer than 2000
// of them, and a reader learns that it missed the rest. The newest line stays even when
// it alone is longer than that.
TEST(ConsoleHistory, KeepsAtMostItsBytesOfLongLines) {
  struct Case {
    std::size_t line_bytes;
    int lines;
    std::size_t kept;
  };
  const Case cases[] = {
      {16 * 1024, 300, console_history_bytes / (16 * 1024)},
      {console_history_bytes / console_history_capacity, 2100, console_history_capacity},
      {console_history_bytes + 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_bytes);
    ConsoleHistory history;
    for (int i = 0; i < c.lines; ++i) append_console_line(history, padded_line(i, c.line_bytes));
    const device_ws::ConsoleBatch batch = read_console_history(history, 0);
    ASSERT_EQ(batch.lines.size(), c.kept);
    const int oldest = c.lines - static_cast<int>(c.kept);
    EXPECT_EQ(batch.lines.front(), padded_line(oldest, c.line_bytes));
    EXPECT_EQ(batch.lines.back(), padded_line(c.lines - 1, c.line_bytes));
    EXPECT_TRUE(batch.fell_behind);
    EXPECT_FALSE(read_console_history(history, static_cast<std::uint64_t>(oldest)).fell_behind);
    EXPECT_EQ(history.bytes, c.kept * c.line_bytes);
  }
}

TEST(ConsoleHistory, WrapsAroundManyTimesInOrder) {
  ConsoleHistory history = history_of(7777);
  const std::vector<std::string> lines = console_history_lines(history);
  ASSERT_EQ(lines.size(), 2000u);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(5777 + i));
  EXPECT_EQ(history.ring.size(), console_history_capacity);
}

}  // namespace
}  // namespace vantrel::supervisor
