#include "game/host/clients/accept_pace.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_lines.hpp"

namespace vantrel::game::host {
namespace {

// The accept runs at most eight connections ahead of the loop: a ninth waits until the
// loop has taken one, and gives up when the host ends meanwhile.
TEST(AcceptPace, AnAcceptWaitsWhileEightAreOnTheirWayToTheLoop) {
  auto pace = std::make_shared<AcceptPace>();
  std::atomic<bool> ending{false};
  std::vector<AcceptTicket> on_their_way;
  for (std::size_t i = 0; i < kMostAcceptsInFlight; ++i) {
    on_their_way.push_back(pace->take(ending));
    ASSERT_TRUE(on_their_way.back()) << i;
  }
  auto next = std::async(std::launch::async, [&] { return pace->take(ending); });
  on_their_way.pop_back();  // the loop took one
  ASSERT_EQ(next.wait_for(test::long_wait), std::future_status::ready);
  on_their_way.push_back(next.get());
  EXPECT_TRUE(on_their_way.back());

  ending = true;
  EXPECT_FALSE(pace->take(ending));
  on_their_way.clear();
  ending = false;
  EXPECT_TRUE(pace->take(ending));
}

}  // namespace
}  // namespace vantrel::game::host
