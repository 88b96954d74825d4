#include "supervisor/threads/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

// A producer waits while what it handed on fills the budget and goes on as the consumer
// gives bytes back; an item larger than the whole budget passes alone, never stuck.
TEST(ByteBudget, AProducerWaitsForRoomAndAnItemLargerThanTheBudgetPassesAlone) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.take(60));
  ASSERT_TRUE(budget.take(40));
  std::atomic<int> taken{0};
  std::thread producer([&] {
    for (const std::size_t bytes : {10, 250}) {
      if (!budget.take(bytes)) return;
      ++taken;
    }
  });
  // Nothing fits while the budget is full.
  EXPECT_FALSE(test::eventually([&] { return taken.load() != 0; }, std::chrono::milliseconds(200)));
  budget.give_back(60);
  ASSERT_TRUE(test::eventually([&] { return taken.load() == 1; }));
  EXPECT_EQ(budget.held(), 50u);
  // The large item waits until nothing else is held.
  budget.give_back(40);
  EXPECT_FALSE(test::eventually([&] { return taken.load() == 2; }, std::chrono::milliseconds(200)));
  budget.give_back(10);
  ASSERT_TRUE(test::eventually([&] { return taken.load() == 2; }));
  producer.join();
  EXPECT_EQ(budget.held(), 250u);
}

// A consumer that stops taking frees a producer that waits, which then holds nothing.
TEST(ByteBudget, ClosingFreesAWaitingProducer) {
  ByteBudget budget(10);
  ASSERT_TRUE(budget.take(10));
  std::atomic<bool> answered{false};
  std::atomic<bool> took{true};
  std::thread producer([&] {
    took = budget.take(5);
    answered = true;
  });
  EXPECT_FALSE(test::eventually([&] { return answered.load(); }, std::chrono::milliseconds(200)));
  budget.close();
  ASSERT_TRUE(test::eventually([&] { return answered.load(); }));
  producer.join();
  EXPECT_FALSE(took.load());
  EXPECT_EQ(budget.held(), 10u);
  EXPECT_FALSE(budget.take(1));
}

}  // namespace
}  // namespace vantrel::supervisor
