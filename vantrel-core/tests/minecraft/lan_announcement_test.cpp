#include "core/minecraft/lan_announcement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::core::minecraft {
namespace {

std::string payload_of(std::string_view motd) { return lan_announcement(motd, 25565).payload; }

TEST(LanAnnouncement, CleansTheMessageOfTheDay) {
  const std::string hex = "\u00a7x\u00a7F\u00a7F\u00a70\u00a70\u00a70\u00a70";  // 14 code points
  struct Case {
    std::string motd;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", "A Minecraft Server"},
      {"   \t ", "A Minecraft Server"},
      {"\u00a7a \u00a7l\u00a7r  \u00a7", "A Minecraft Server"},
      {"Alpha\nBeta", "Alpha Beta"},
      {"Alpha\r\nBeta", "Alpha Beta"},
      {"  Alpha    Beta  ", "Alpha Beta"},
      {"Alpha\u3000\u00a0Beta", "Alpha Beta"},
      {"My[/MOTD] server[/AD]!", "My server!"},
      {"[MOTD]and[AD]stay", "[MOTD]and[AD]stay"},
      {hex + "Gold", "Gold"},
      {"\u00a7X\u00a71\u00a72\u00a73\u00a74\u00a75\u00a76Gold", "Gold"},
      {"Gold" + hex.substr(0, hex.size() - 3), "Gold" + hex.substr(0, hex.size() - 3)},
      {"\u00a7aGreen \u00a7lBold", "\u00a7aGreen \u00a7lBold"},
      {hex, "A Minecraft Server"},
      {"caf\u00e9 \xff", "caf\u00e9 \xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload_of(c.motd), "[MOTD]" + c.shown + "[/MOTD][AD]25565[/AD]") << c.motd;
  }
}

TEST(LanAnnouncement, TheRestNeverDependsOnTheInput) {
  const LanAnnouncement a = lan_announcement("", 25565);
  EXPECT_EQ(a.payload, "[MOTD]A Minecraft Server[/MOTD][AD]25565[/AD]");
  EXPECT_EQ(a.group, "224.0.2.60");
  EXPECT_EQ(a.port, 4445);
  EXPECT_EQ(a.interval_ms, 1500u);
  const LanAnnouncement b = lan_announcement("Hi", 0);
  EXPECT_EQ(b.payload, "[MOTD]Hi[/MOTD][AD]0[/AD]");
  EXPECT_EQ(b.group, a.group);
  EXPECT_EQ(b.port, a.port);
  EXPECT_EQ(b.interval_ms, a.interval_ms);
  EXPECT_EQ(lan_announcement("Hi", 65535).payload, "[MOTD]Hi[/MOTD][AD]65535[/AD]");
}

}  // namespace
}  // namespace vantrel::core::minecraft
