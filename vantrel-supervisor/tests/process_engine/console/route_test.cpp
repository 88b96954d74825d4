#include "supervisor/process_engine/console/route.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor {
namespace {

TEST(ConsoleRoute, DefaultsToStandardInput) {
  EXPECT_TRUE(std::holds_alternative<ConsoleViaStdin>(ConsoleRoute{}));
  EXPECT_EQ(RconTarget{}.protocol, RconProtocol::source);
}

TEST(PresenceRule, DefaultsToMinecraft) { EXPECT_TRUE(std::holds_alternative<MinecraftPresence>(PresenceRule{})); }

}  // namespace
}  // namespace vantrel::supervisor
