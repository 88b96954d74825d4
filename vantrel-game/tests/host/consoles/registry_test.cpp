#include "game/host/consoles/registry.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::host_consoles {
namespace {

TEST(ConsoleRegistry, KeepsTheLast2000LinesUntilTheConsoleOpensAgain) {
  ConsoleRegistry registry;
  console_registry_open(registry, "s1", true);
  EXPECT_TRUE(registry.live.contains("s1"));
  EXPECT_TRUE(registry.ops_sync.contains("s1"));
  for (int i = 0; i < 2005; ++i)
    console_registry_insert(registry, "s1", "\x1b[32mline " + std::to_string(i) + "\x1b[0m");
  auto lines = console_registry_lines(registry, "s1");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "line 5");
  EXPECT_EQ(lines.back(), "line 2004");

  console_registry_remove(registry, "s1");
  EXPECT_FALSE(registry.live.contains("s1"));
  EXPECT_EQ(console_registry_lines(registry, "s1").size(), 2000u);

  console_registry_open(registry, "s1", false);
  EXPECT_TRUE(console_registry_lines(registry, "s1").empty());
  EXPECT_FALSE(registry.ops_sync.contains("s1"));
  EXPECT_EQ(registry.histories["s1"].next, 2005u);
  EXPECT_EQ(registry.histories["s1"].cleared_at, 2005u);
  EXPECT_TRUE(console_registry_lines(registry, "other").empty());
}

}  // namespace
}  // namespace vantrel::game::host_consoles
