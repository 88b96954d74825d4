#include "support/followed_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantrel::test {

FollowedConsole follow_console(const NextConsoleLine& next_line, std::uint64_t last,
                               const std::function<std::string(std::uint64_t)>& printed, int pace) {
  FollowedConsole seen;
  std::uint64_t expected = 0;
  int since_pause = 0;
  while (!seen.reached_last) {
    const auto line = next_line();
    if (!line) {
      seen.ended_by = line.error();
      break;
    }
    if (const auto missed = seen.tally.take(*line)) {
      expected += *missed;
    } else {
      EXPECT_EQ(*line, printed(expected)) << seen.tally.summary();
      seen.reached_last = expected == last;
      ++expected;
    }
    if (pace > 0 && ++since_pause == pace) {
      since_pause = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return seen;
}

}  // namespace vantrel::test
