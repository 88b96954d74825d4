#include "supervisor/rcon/reply_budget.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rcon/peers.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/rcon/source_rcon.hpp"
#include "supervisor/rcon/websocket_rcon.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::start_source_peer;
using testing::start_ws_peer;

// Whichever client carries it, a reply grows within its share of a budget: while another
// share holds most of the budget the command fails as the server not answering and gives
// back what it took; once that share is let go the command comes through, and its share
// holds the reply's bytes until it is let go in turn.
TEST(RconReplyBudget, AReplyGrowsWithinItsShareOfTheBudget) {
  const std::string reply(100 * 1024, 'r');
  const auto answer = [&](std::string_view) { return reply; };
  auto source = start_source_peer({.answer = answer});
  auto websocket = start_ws_peer({.answer = answer});
  ASSERT_TRUE(source && websocket);
  const RconTarget source_target{source->address(), "secret"};
  const RconTarget websocket_target{websocket->address(), "secret"};

  struct Case {
    const char* name;
    std::function<std::expected<std::string, std::string>(RconReplyShare*)> send;
  };
  const Case cases[] = {
      {"one-off", [&](RconReplyShare* share) { return rcon_tcp_command_once(source_target, "dump", 15s, share); }},
      {"kept", [&](RconReplyShare* share) { return rcon_tcp_command(source_target, "dump", 15s, share); }},
      {"websocket", [&](RconReplyShare* share) { return rcon_ws_command(websocket_target, "dump", 15s, share); }},
  };
  constexpr std::size_t kBudget = 256 * 1024;
  constexpr std::size_t kTakenElsewhere = 200 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<RconReplyBudget>(kBudget);
    RconReplyShare elsewhere(budget);
    ASSERT_TRUE(elsewhere.hold(kTakenElsewhere));
    {
      RconReplyShare share(budget);
      auto refused = c.send(&share);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), rcon_text::not_answering);
    }
    EXPECT_EQ(budget->free_bytes(), kBudget - kTakenElsewhere);

    elsewhere.release();
    RconReplyShare share(budget);
    auto sent = c.send(&share);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, reply);
    EXPECT_LE(budget->free_bytes(), kBudget - reply.size());
    share.release();
    EXPECT_EQ(budget->free_bytes(), kBudget);
  }
  forget_rcon_connection(source_target);
}

}  // namespace
}  // namespace vantrel::supervisor
