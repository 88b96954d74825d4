#include "supervisor/threads/saturating_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::supervisor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(SaturatingTime, OrdinaryWaitsAreExactAndHugeOnesReachTheClocksEnd) {
  const Clock::time_point now = Clock::now();
  struct Case {
    std::uint64_t ms;
    bool saturates;
  };
  const Case cases[] = {
      {0, false},
      {30000, false},
      {std::uint64_t{9'000'000'000'000}, false},  // about 285 years still fits in nanoseconds
      {std::uint64_t{10'000'000'000'000}, true},
      {(std::uint64_t{1} << 63) - 1, true},
      {std::uint64_t{1} << 63, true},
      {std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const Case& c : cases) {
    if (c.saturates) {
      EXPECT_EQ(saturating_milliseconds(c.ms), Clock::duration::max()) << c.ms;
      EXPECT_EQ(deadline_after(now, c.ms), Clock::time_point::max()) << c.ms;
    } else {
      const auto exact = milliseconds(static_cast<std::int64_t>(c.ms));
      EXPECT_EQ(saturating_milliseconds(c.ms), exact) << c.ms;
      EXPECT_EQ(deadline_after(now, c.ms), now + exact) << c.ms;
    }
  }
  // A wait that fits on its own but not after a start far along the clock ends at its end.
  const Clock::time_point late = Clock::time_point::max() - milliseconds(10);
  EXPECT_EQ(deadline_after(late, 20), Clock::time_point::max());
  EXPECT_EQ(deadline_after(late, 5), late + milliseconds(5));
}

}  // namespace
}  // namespace vantrel::supervisor
