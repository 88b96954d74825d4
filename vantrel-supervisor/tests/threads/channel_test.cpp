#include "supervisor/threads/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Channel, BoundedSenderWaitsWhileFullAndKeepsOrder) {
  auto channel = make_bounded_channel<int>(2);
  std::atomic<int> sent{0};
  std::thread producer([&, sender = std::move(channel.sender)]() mutable {
    for (int i = 0; i < 5; ++i) {
      if (!sender.send(i)) return;
      ++sent;
    }
  });
  ASSERT_TRUE(test::eventually([&] { return sent.load() == 2; }));
  // The third send cannot complete while nothing is taken.
  EXPECT_EQ(channel.receiver.receive_until(steady_clock::now() + milliseconds(0)).item, 0);
  ASSERT_TRUE(test::eventually([&] { return sent.load() == 3; }));
  for (int expected = 1; expected < 5; ++expected) {
    auto received = channel.receiver.receive();
    ASSERT_EQ(received.status, ReceiveStatus::item);
    EXPECT_EQ(*received.item, expected);
  }
  producer.join();
  EXPECT_EQ(sent.load(), 5);
  EXPECT_EQ(channel.receiver.try_receive().status, ReceiveStatus::disconnected) << "every sender is gone";
}

// Many items at once take what room there is and wait for the rest, in order; a sender
// whose receiver goes away while it waits gives up with the items not yet sent.
TEST(Channel, SendingManyAtOnceKeepsTheBoundAndTheOrder) {
  auto channel = make_bounded_channel<int>(3);
  std::atomic<bool> all_sent{false};
  std::thread producer([&, sender = std::move(channel.sender)]() mutable {
    std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7};
    all_sent = sender.send_all(items);
    EXPECT_TRUE(items.empty());
  });
  std::deque<int> taken;
  while (taken.size() < 8) {
    const std::size_t before = taken.size();
    ASSERT_NE(channel.receiver.receive_all_until(steady_clock::now() + test::long_wait, taken),
              ReceiveStatus::disconnected);
    EXPECT_LE(taken.size() - before, 3u) << "never more than the bound waits in the channel";
  }
  producer.join();
  EXPECT_TRUE(all_sent.load());
  EXPECT_EQ(taken, (std::deque<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  auto closing = make_bounded_channel<int>(2);
  std::thread stuck([sender = std::move(closing.sender)]() mutable {
    std::vector<int> items = {1, 2, 3, 4};
    EXPECT_FALSE(sender.send_all(items)) << "two of them never fit";
  });
  ASSERT_TRUE(test::eventually([&] { return closing.receiver.has_items(); }));
  { auto gone = std::move(closing.receiver); }
  stuck.join();
}

TEST(Channel, DisconnectsOnlyOnceEverySenderIsGoneAndDrained) {
  auto channel = make_unbounded_channel<std::string>();
  Sender<std::string> second = channel.sender;
  ASSERT_TRUE(channel.sender.send("one"));
  channel.sender.reset();
  EXPECT_EQ(channel.receiver.try_receive().item, "one");
  EXPECT_EQ(channel.receiver.try_receive().status, ReceiveStatus::empty) << "a sender is still there";
  auto waited = channel.receiver.receive_until(steady_clock::now() + milliseconds(20));
  EXPECT_EQ(waited.status, ReceiveStatus::empty);

  std::thread late([second = std::move(second)]() mutable {
    EXPECT_TRUE(second.send("two"));
    second.reset();
  });
  EXPECT_EQ(channel.receiver.receive_until(steady_clock::now() + test::long_wait).item, "two");
  EXPECT_EQ(channel.receiver.receive_until(steady_clock::now() + test::long_wait).status, ReceiveStatus::disconnected);
  late.join();
}

// A waker ends a wait that has no deadline, whether it rings before the wait or during
// it, with nothing taken; it is no sender, so the channel still disconnects without one.
TEST(Channel, AWakerEndsAWaitWithoutADeadlineButKeepsNoSenderAlive) {
  auto channel = make_bounded_channel<int>(4);
  const Waker<int> waker = channel.receiver.waker();
  const auto forever = steady_clock::time_point::max();

  waker.wake();
  std::deque<int> taken;
  EXPECT_EQ(channel.receiver.receive_all_until(forever, taken), ReceiveStatus::empty);
  EXPECT_TRUE(taken.empty());

  std::thread ringer([&waker] {
    std::this_thread::sleep_for(milliseconds(20));  // lets the receiver fall asleep first
    waker.wake();
  });
  EXPECT_EQ(channel.receiver.receive_until(forever).status, ReceiveStatus::empty);
  ringer.join();

  ASSERT_TRUE(channel.sender.send(7));
  channel.sender.reset();
  EXPECT_EQ(channel.receiver.receive_until(forever).item, 7);
  EXPECT_EQ(channel.receiver.receive_until(forever).status, ReceiveStatus::disconnected);
}

TEST(Channel, SendersFailOnceTheReceiverIsGoneEvenWhileWaiting) {
  auto channel = make_bounded_channel<int>(1);
  ASSERT_TRUE(channel.sender.send(1));
  std::atomic<bool> second_send_result{true};
  std::atomic<bool> done{false};
  std::thread blocked([&, sender = channel.sender]() mutable {
    second_send_result = sender.send(2);  // waits: the channel is full
    done = true;
  });
  auto receiver = std::make_unique<Receiver<int>>(std::move(channel.receiver));
  receiver.reset();
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
  blocked.join();
  EXPECT_FALSE(second_send_result.load());
  EXPECT_FALSE(channel.sender.send(3));
}

TEST(Channel, ASenderSeesWhetherItsReceiverIsStillThere) {
  auto channel = make_bounded_channel<int>(1);
  Sender<int> copy = channel.sender;
  EXPECT_TRUE(copy.receiver_alive());
  { auto gone = std::move(channel.receiver); }
  EXPECT_FALSE(copy.receiver_alive());
  copy.reset();
  EXPECT_FALSE(copy.receiver_alive());
}

// The non-waiting send refuses what a full channel cannot hold and keeps what it took in
// order; a receiver waiting for an item is woken by it.
TEST(Channel, TrySendNeverWaitsAndRefusesWhatAFullChannelCannotHold) {
  auto channel = make_bounded_channel<int>(2);
  std::atomic<int> taken{-1};
  std::thread waiting([&] { taken = *channel.receiver.receive().item; });
  EXPECT_EQ(channel.sender.try_send(1), SendStatus::sent);
  waiting.join();
  EXPECT_EQ(taken.load(), 1);

  EXPECT_EQ(channel.sender.try_send(2), SendStatus::sent);
  EXPECT_EQ(channel.sender.try_send(3), SendStatus::sent);
  EXPECT_EQ(channel.sender.try_send(4), SendStatus::full);
  EXPECT_EQ(channel.receiver.try_receive().item, 2);
  EXPECT_EQ(channel.sender.try_send(5), SendStatus::sent);
  EXPECT_EQ(channel.receiver.try_receive().item, 3);
  EXPECT_EQ(channel.receiver.try_receive().item, 5);

  auto unbounded = make_unbounded_channel<int>();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(unbounded.sender.try_send(i), SendStatus::sent);
  { auto gone = std::move(unbounded.receiver); }
  EXPECT_EQ(unbounded.sender.try_send(0), SendStatus::disconnected);
  Sender<int> reset = channel.sender;
  reset.reset();
  EXPECT_EQ(reset.try_send(0), SendStatus::disconnected);
}

}  // namespace
}  // namespace vantrel::supervisor
