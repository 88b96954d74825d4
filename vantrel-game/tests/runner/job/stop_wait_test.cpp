#include "game/runner/job/stop_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel::game::runner {
namespace {

using namespace std::chrono_literals;

TEST(SleepUntilOrStopped, RunsOutWithTheFlagClear) {
  std::atomic<bool> stop{false};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_until_or_stopped(stop, 60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms) << "never returns early without the flag";
}

TEST(SleepUntilOrStopped, AnswersAtOnceForARaisedFlag) {
  std::atomic<bool> stop{true};
  EXPECT_TRUE(sleep_until_or_stopped(stop, 0ns));
  EXPECT_TRUE(sleep_until_or_stopped(stop, 3600s));
}

TEST(SleepUntilOrStopped, EndsWhenAnotherThreadRaisesTheFlag) {
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    stop.store(true);
  });
  // An hour-long wait can only end this test through the flag.
  EXPECT_TRUE(sleep_until_or_stopped(stop, 3600s));
  raiser.join();
}

}  // namespace
}  // namespace vantrel::game::runner
