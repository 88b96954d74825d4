#include "game/host/memory_give_back.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::host {
namespace {

// Freed memory is given back once there is enough of it, and not again before the spacing
// has passed since the last time: what is freed meanwhile waits, and is due then.
TEST(MemoryGiveBack, TrimsOnceEnoughIsFreedAndNotMoreOftenThanItsSpacing) {
  MemoryGiveBack memory;
  const auto start = MemoryGiveBack::Clock::now();
  memory.freed(kWorthGivingBack - 1, start);
  EXPECT_EQ(memory.due_at(), std::nullopt) << "less than is worth a trim is not owed";
  memory.freed(1, start);
  EXPECT_EQ(memory.due_at(), std::nullopt) << "the first trim is not held back";

  struct Case {
    std::chrono::milliseconds after_start;
    bool trimmed;
  };
  // Each case frees enough for a trim, that long after the first.
  for (const Case& c : {Case{std::chrono::milliseconds(10), false},
                        Case{kGiveBackSpacing - std::chrono::milliseconds(1), false}, Case{kGiveBackSpacing, true}}) {
    SCOPED_TRACE(c.after_start.count());
    memory.freed(kWorthGivingBack, start + c.after_start);
    if (c.trimmed) {
      EXPECT_EQ(memory.due_at(), std::nullopt);
    } else {
      EXPECT_EQ(memory.due_at(), start + kGiveBackSpacing);
    }
  }
  // Held back, what was freed is given back once it is due.
  memory.freed(kWorthGivingBack, start + kGiveBackSpacing + std::chrono::milliseconds(1));
  EXPECT_EQ(memory.due_at(), start + 2 * kGiveBackSpacing);
  memory.give_back_if_due(start + 2 * kGiveBackSpacing);
  EXPECT_EQ(memory.due_at(), std::nullopt);
}

}  // namespace
}  // namespace vantrel::game::host
