#include "game/host/freed_memory.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::host {
namespace {

using namespace std::chrono_literals;

// Memory let go of is given back once there is enough of it and nothing more has been let
// go of for a while: a flood that goes on keeps putting the give-back off.
TEST(FreedMemory, IsGivenBackOnceEnoughIsOwedAndTheFloodHasStopped) {
  FreedMemory memory;
  const auto start = FreedMemory::Clock::now();
  memory.freed(kFreedMemoryOwedAt - 1, start);
  EXPECT_EQ(memory.due_at(), std::nullopt) << "less than is worth a give-back is not owed";
  EXPECT_FALSE(memory.give_back_if_due(start + 10 * kFreedMemoryQuiet));

  memory.freed(1, start + 10ms);
  ASSERT_EQ(memory.due_at(), start + 10ms + kFreedMemoryQuiet);
  memory.freed(4096, start + 500ms);
  ASSERT_EQ(memory.due_at(), start + 500ms + kFreedMemoryQuiet) << "the flood goes on";
  EXPECT_FALSE(memory.give_back_if_due(start + 500ms + kFreedMemoryQuiet - 1ms));
  EXPECT_TRUE(memory.give_back_if_due(start + 500ms + kFreedMemoryQuiet));
  EXPECT_EQ(memory.due_at(), std::nullopt) << "what was owed has been given back";
  EXPECT_FALSE(memory.give_back_if_due(start + 100 * kFreedMemoryQuiet));
}

}  // namespace
}  // namespace vantrel::game::host
