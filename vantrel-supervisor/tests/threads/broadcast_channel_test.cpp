#include "supervisor/threads/broadcast_channel.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vantrel::supervisor {
namespace {

TEST(BroadcastChannel, EverySubscriptionOfTheMomentGetsEachItemAndLaterOnesDoNot) {
  BroadcastChannel<int> channel(4);
  EXPECT_EQ(channel.send(0), 0u);  // nobody listens: dropped
  auto first = channel.subscribe();
  auto second = channel.subscribe();
  EXPECT_EQ(channel.send(1), 2u);
  auto late = channel.subscribe();
  EXPECT_EQ(channel.send(2), 3u);
  for (auto* subscription : {&first, &second}) {
    EXPECT_EQ(subscription->try_receive().item, 1);
    EXPECT_EQ(subscription->try_receive().item, 2);
    EXPECT_EQ(subscription->try_receive().status, BroadcastStatus::empty);
  }
  EXPECT_EQ(late.try_receive().item, 2);
  EXPECT_EQ(late.try_receive().status, BroadcastStatus::empty);
}

TEST(BroadcastChannel, ASubscriberTooFarBehindLosesTheOldestAndGoesOn) {
  BroadcastChannel<int> channel(4);
  auto slow = channel.subscribe();
  for (int i = 1; i <= 6; ++i) channel.send(i);
  const auto lagged = slow.try_receive();
  EXPECT_EQ(lagged.status, BroadcastStatus::lagged);
  EXPECT_EQ(lagged.lost, 2u);
  for (int expected = 3; expected <= 6; ++expected) EXPECT_EQ(slow.try_receive().item, expected);
  EXPECT_FALSE(slow.ready());
}

TEST(BroadcastChannel, TheSubscriberIsToldOncePerDrainAndADroppedSubscriptionGetsNothing) {
  BroadcastChannel<std::string> channel(8);
  std::atomic<int> told{0};
  auto subscription = channel.subscribe([&] { ++told; });
  channel.send("a");
  channel.send("b");
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(subscription.ready());
  (void)subscription.try_receive();
  (void)subscription.try_receive();
  EXPECT_FALSE(subscription.ready());  // drained: the next item tells again
  channel.send("c");
  EXPECT_EQ(told.load(), 2);
  { auto dropped = std::move(subscription); }
  EXPECT_EQ(channel.send("d"), 0u);
}

TEST(BroadcastChannel, SendersOnManyThreadsNeverWait) {
  BroadcastChannel<int> channel(64);
  auto subscription = channel.subscribe();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) channel.send(i);
    });
  }
  for (auto& sender : senders) sender.join();
  std::uint64_t seen = 0;
  for (;;) {
    auto received = subscription.try_receive();
    if (received.status == BroadcastStatus::empty) break;
    seen += received.status == BroadcastStatus::item ? 1 : received.lost;
  }
  EXPECT_EQ(seen, 40'000u);
}

}  // namespace
}  // namespace vantrel::supervisor
