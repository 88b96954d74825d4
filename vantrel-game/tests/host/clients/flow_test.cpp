#include "game/host/clients/flow.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::host {
namespace {

// What holds a client's requests back is what it is owed that cannot give way: however
// many console lines wait for it, its requests are read; other lines hold them from
// 1 MiB until less than half of that waits.
TEST(ClientFlow, ConsoleLinesWaitingForAClientNeverHoldItsRequests) {
  int asked_back = 0;
  ClientFlow flow([&] { ++asked_back; });
  flow.line_queued(64 * kMostUnsentBytes, true);
  EXPECT_FALSE(flow.hold_if_ahead());
  EXPECT_EQ(flow.unsent_bytes(), 64 * kMostUnsentBytes);

  flow.line_queued(kMostUnsentBytes, false);
  EXPECT_TRUE(flow.hold_if_ahead());
  // Console lines written or dropped change nothing for the hold.
  flow.line_gone(64 * kMostUnsentBytes, true);
  EXPECT_EQ(asked_back, 0);
  EXPECT_FALSE(flow.resume_if_caught_up());
  flow.line_gone(kMostUnsentBytes / 2 + 1, false);
  EXPECT_EQ(asked_back, 1);
  EXPECT_TRUE(flow.resume_if_caught_up());
  EXPECT_EQ(flow.unsent_bytes(), kMostUnsentBytes / 2 - 1);
}

}  // namespace
}  // namespace vantrel::game::host
