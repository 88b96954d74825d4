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

void expect_console_then_close(RawWsClient& browser, std::uint16_t code, std::string_view reason) {
  std::size_t frames = 0;
  FrameRead read;
  for (;;) {
    read = browser.read_frame(long_wait);
    if (read.outcome == FrameOutcome::frame && read.frame.opcode == 9) continue;  // a ping
    if (read.outcome != FrameOutcome::frame || read.frame.opcode != 1) break;
    ASSERT_TRUE(read.frame.fin);
    ASSERT_TRUE(read.frame.payload.starts_with(R"({"line":")")) << read.frame.payload;
    ++frames;
  }
  EXPECT_GT(frames, 0u);
  ASSERT_EQ(read.outcome, FrameOutcome::frame) << (browser.ended_with_reset() ? "reset" : "ended");
  EXPECT_EQ(read.frame.opcode, 8);
  EXPECT_EQ(read.frame.close_code(), code);
  EXPECT_EQ(read.frame.close_reason(), reason);
  std::string rest;
  EXPECT_TRUE(browser.wait_ended(long_wait, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(browser.ended_with_reset());
}

}  // namespace vantrel::test
