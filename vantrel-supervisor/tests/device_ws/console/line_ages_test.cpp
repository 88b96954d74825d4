#include "supervisor/device_ws/console/line_ages.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using Clock = ConsoleLineAges::Clock;

// A console read once, then found no further on however often it is read again: the lines
// that first read saw were printed before it, which later reads of a quiet console do not
// make any younger; the lines after them are printed after the last read.
TEST(ConsoleLineAges, AQuietConsoleLeavesTheLinesSeenAtTheFirstReadAsOldAsThatRead) {
  const Clock::time_point start = Clock::now();
  ConsoleLineAges ages;
  EXPECT_EQ(ages.first_printed_since(start), 0u);
  ages.seen(1'000, start);
  for (auto at = start + 250ms; at <= start + 10s; at += 250ms) ages.seen(1'000, at);
  EXPECT_EQ(ages.first_printed_since(start - 1s), 0u);
  EXPECT_EQ(ages.first_printed_since(start + 1s), 1'000u);
  EXPECT_EQ(ages.first_printed_since(start + 11s), 1'000u);
  // The same with lines before the first read that the ticks went on to see.
  ConsoleLineAges busy;
  busy.seen(1'000, start);
  busy.seen(1'500, start + 250ms);
  for (auto at = start + 500ms; at <= start + 10s; at += 250ms) busy.seen(1'500, at);
  EXPECT_EQ(busy.first_printed_since(start + 100ms), 1'500u);
  EXPECT_EQ(busy.first_printed_since(start + 5s), 1'500u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
