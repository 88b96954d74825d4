#include "supervisor/threads/wakeup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel::supervisor {
namespace {

using std::chrono::steady_clock;

// A sleeper asks its condition again at every ring, sleeps on while it does not hold, and
// wakes on the ring that follows its own flag, not at its deadline (a missed ring would
// show as `false` after a minute).
TEST(Wakeup, ASleeperWakesOnTheRingThatFollowsItsFlag) {
  std::atomic<bool> mine{false};
  std::atomic<bool> other{false};
  std::atomic<int> looks{0};
  std::thread ringer([&] {
    // Rings until the sleeper has looked again after the other flag was raised.
    raise_and_ring(other);
    while (looks.load() < 2) ring_wakeup();
    raise_and_ring(mine);
  });
  const bool woke = wait_for_wakeup(steady_clock::now() + std::chrono::minutes(1), [&] {
    looks.fetch_add(1);
    return mine.load();
  });
  ringer.join();
  EXPECT_TRUE(woke);
  EXPECT_GE(looks.load(), 2);
}

// Without a ring the deadline ends the wait; a condition already met never waits.
TEST(Wakeup, TheDeadlineBoundsTheWaitAndAMetConditionReturnsAtOnce) {
  EXPECT_FALSE(wait_for_wakeup(steady_clock::now() + std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_TRUE(wait_for_wakeup(steady_clock::now() + std::chrono::minutes(1), [] { return true; }));
}

}  // namespace
}  // namespace vantrel::supervisor
