#include "supervisor/errors/device_ws_hooks.hpp"

#include <gtest/gtest.h>

#include "supervisor/device_ws/server.hpp"

namespace vantrel::supervisor::errors {
namespace {

TEST(DeviceWsHooks, PublishedLinesReachTheSessionsSubscribedAtThatMomentOnly) {
  publish_console_line("srv", "nobody listens");
  auto first = rcon_broadcast().subscribe();
  auto second = rcon_broadcast().subscribe();
  publish_console_line("srv", "There are 0 of a max of 20 players online");
  auto late = rcon_broadcast().subscribe();
  const RconBroadcastItem expected{"srv", "There are 0 of a max of 20 players online", 0, true};
  EXPECT_EQ(first.try_receive().item, expected);
  EXPECT_EQ(second.try_receive().item, expected);
  EXPECT_EQ(late.try_receive().status, BroadcastStatus::empty);
}

TEST(DeviceWsHooks, ASessionSixtyFiveItemsBehindLosesTheOldestAndGoesOn) {
  auto slow = rcon_broadcast().subscribe();
  for (int i = 0; i < 65; ++i) publish_console_line("srv", std::to_string(i));
  const auto lagged = slow.try_receive();
  EXPECT_EQ(lagged.status, BroadcastStatus::lagged);
  EXPECT_EQ(lagged.lost, 1u);
  EXPECT_EQ(slow.try_receive().item->response, "1");
  publish_console_line("srv", "next");
  for (int i = 2; i < 65; ++i) EXPECT_EQ(slow.try_receive().item->response, std::to_string(i));
  EXPECT_EQ(slow.try_receive().item->response, "next");
}

TEST(DeviceWsHooks, RunningIsTrueOnlyBetweenStartAndStop) {
  EXPECT_FALSE(device_ws_running());
  device_ws::DeviceSocketConfig config;
  config.gateway_tls = true;
  ASSERT_TRUE(device_ws::start_device_ws(config).has_value());
  EXPECT_TRUE(device_ws_running());
  device_ws::stop_device_ws();
  EXPECT_FALSE(device_ws_running());
}

}  // namespace
}  // namespace vantrel::supervisor::errors
