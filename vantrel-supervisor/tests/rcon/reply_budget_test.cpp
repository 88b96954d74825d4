#include "supervisor/rcon/reply_budget.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "rcon/peers.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/rcon/source_rcon.hpp"
#include "supervisor/rcon/websocket_rcon.hpp"
#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::start_source_peer;
using testing::start_ws_peer;

RconBudgetClock::time_point budget_deadline(std::chrono::milliseconds from_now = test::long_wait) {
  return RconBudgetClock::now() + from_now;
}

// Askers are served in the order they came: a later, smaller one does not pass an earlier
// one that waits for more than is free, and one that gives up lets the next be served.
TEST(RconReplyBudget, AskersAreServedInTheOrderTheyCame) {
  RconReplyBudget budget(10);
  ASSERT_TRUE(budget.take(10, budget_deadline()));
  auto first = std::async(std::launch::async, [&] { return budget.take(6, budget_deadline()); });
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));

  budget.give_back(4);
  EXPECT_FALSE(budget.take(3, budget_deadline(100ms))) << "a later asker passed the one waiting";
  EXPECT_EQ(budget.free_bytes(), 4u);

  auto second = std::async(std::launch::async, [&] { return budget.take(3, budget_deadline()); });
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 2; }));
  budget.give_back(6);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(budget.free_bytes(), 1u);

  // The first in line gives up: the one behind it, whose share is free, is served.
  auto large = std::async(std::launch::async, [&] { return budget.take(5, budget_deadline(2s)); });
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 1; }));
  auto small = std::async(std::launch::async, [&] { return budget.take(1, budget_deadline()); });
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_FALSE(large.get());
  EXPECT_TRUE(small.get());
  EXPECT_EQ(budget.free_bytes(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A share grows in two steps: its first share covers a small reply, and a larger one
// takes all that the largest reply needs at once.
TEST(RconReplyBudget, AShareGrowsByItsFirstShareThenToTheLargestReply) {
  auto budget = std::make_shared<RconReplyBudget>(rcon_max_reply_bytes + rcon_first_share_bytes);
  RconReplyShare share(budget);
  ASSERT_TRUE(share.hold(100, budget_deadline()));
  EXPECT_EQ(share.held(), rcon_first_share_bytes);
  ASSERT_TRUE(share.hold(rcon_first_share_bytes, budget_deadline()));
  EXPECT_EQ(share.held(), rcon_first_share_bytes);
  ASSERT_TRUE(share.hold(rcon_first_share_bytes + 1, budget_deadline()));
  EXPECT_EQ(share.held(), rcon_max_reply_bytes);
  EXPECT_EQ(budget->free_bytes(), rcon_first_share_bytes);
  share.release();
  EXPECT_EQ(budget->free_bytes(), rcon_max_reply_bytes + rcon_first_share_bytes);
}

// Whichever client carries it, a reply larger than its first share waits for the rest
// of its share while the budget is taken: it comes through once the budget is given back
// in time, and otherwise fails, when its command's time is up, with the text that other
// large replies are using the memory, giving back what it took.
TEST(RconReplyBudget, AReplyWaitsForItsShareWithinItsCommandsTime) {
  const std::string reply(100 * 1024, 'r');
  const auto answer = [&](std::string_view) { return reply; };
  auto source = start_source_peer({.answer = answer});
  auto websocket = start_ws_peer({.answer = answer});
  ASSERT_TRUE(source && websocket);
  const RconTarget source_target{source->address(), "secret"};
  const RconTarget websocket_target{websocket->address(), "secret"};

  struct Case {
    const char* name;
    std::function<std::expected<std::string, std::string>(RconReplyShare*, std::chrono::seconds)> send;
  };
  const Case cases[] = {
      {"one-off",
       [&](RconReplyShare* share, std::chrono::seconds limit) {
         return rcon_tcp_command_once(source_target, "dump", limit, share);
       }},
      {"kept", [&](RconReplyShare* share,
                   std::chrono::seconds limit) { return rcon_tcp_command(source_target, "dump", limit, share); }},
      {"websocket",
       [&](RconReplyShare* share, std::chrono::seconds limit) {
         return rcon_ws_command(websocket_target, "dump", limit, share);
       }},
  };
  constexpr std::size_t kBudget = rcon_max_reply_bytes;
  constexpr std::size_t kTakenElsewhere = 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<RconReplyBudget>(kBudget);
    ASSERT_TRUE(budget->take(kTakenElsewhere, budget_deadline()));
    {
      RconReplyShare share(budget);
      auto refused = c.send(&share, 2s);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), rcon_text::memory_busy);
    }
    EXPECT_EQ(budget->free_bytes(), kBudget - kTakenElsewhere);

    RconReplyShare share(budget);
    auto sent = std::async(std::launch::async, [&] { return c.send(&share, 15s); });
    ASSERT_TRUE(test::eventually([&] { return budget->waiting() == 1; }));
    budget->give_back(kTakenElsewhere);
    auto got = sent.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, reply);
    EXPECT_EQ(share.held(), rcon_max_reply_bytes);
    share.release();
    EXPECT_EQ(budget->free_bytes(), kBudget);
  }
  forget_rcon_connection(source_target);
}

}  // namespace
}  // namespace vantrel::supervisor
