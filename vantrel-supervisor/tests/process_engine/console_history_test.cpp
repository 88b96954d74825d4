#include "supervisor/process_engine/console_history.hpp"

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

TEST(ConsoleHistory, WrapsAroundManyTimesInOrder) {
  ConsoleHistory history = history_of(7777);
  const std::vector<std::string> lines = console_history_lines(history);
  ASSERT_EQ(lines.size(), 2000u);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(5777 + i));
  EXPECT_EQ(history.ring.size(), console_history_capacity);
}

}  // namespace
}  // namespace vantrel::supervisor
