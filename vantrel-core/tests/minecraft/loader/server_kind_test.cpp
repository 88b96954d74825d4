#include "core/minecraft/loader/server_kind.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(ServerKindFromName, ReadsLoaderWordsInAnyAsciiCase) {
  struct Case {
    std::optional<std::string> name;
    ServerKind kind;
  };
  const Case cases[] = {
      {std::nullopt, ServerKind::vanilla}, {"", ServerKind::vanilla},          {" \t\n", ServerKind::vanilla},
      {"vanilla", ServerKind::vanilla},    {"Paper", ServerKind::paper},       {" Fabric ", ServerKind::fabric},
      {"QUILT", ServerKind::quilt},        {"NeoForge", ServerKind::neoforge}, {"forge", ServerKind::forge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_kind_from_name(c.name), c.kind) << c.name.value_or("<none>");
  }
}

TEST(ServerKindFromName, RefusesBuildToolsServersAndUnknownWords) {
  EXPECT_EQ(server_kind_from_name("Spigot"),
            std::unexpected(std::string(
                "This app cannot host spigot servers on a phone: they are compiled on the device by BuildTools, which "
                "needs a full JDK. Paper runs spigot plugins and works here.")));
  EXPECT_EQ(server_kind_from_name(" BUKKIT").error(),
            "This app cannot host bukkit servers on a phone: they are compiled on the device by BuildTools, which "
            "needs a full JDK. Paper runs bukkit plugins and works here.");
  EXPECT_EQ(server_kind_from_name("sponge"),
            std::unexpected(std::string(
                "This app cannot host sponge servers on this device. Vanilla, Paper, Fabric, Quilt, NeoForge and "
                "Forge all work, and Paper runs Bukkit and Spigot plugins.")));
  // Only ASCII letters change case in the message.
  EXPECT_EQ(server_kind_from_name("Ÿ-Forge").error(),
            "This app cannot host Ÿ-forge servers on this device. Vanilla, Paper, Fabric, Quilt, NeoForge and Forge "
            "all work, and Paper runs Bukkit and Spigot plugins.");
}

TEST(ServerKindWord, NamesEveryKindInLowerCase) {
  EXPECT_EQ(server_kind_word(ServerKind::vanilla), "vanilla");
  EXPECT_EQ(server_kind_word(ServerKind::paper), "paper");
  EXPECT_EQ(server_kind_word(ServerKind::fabric), "fabric");
  EXPECT_EQ(server_kind_word(ServerKind::quilt), "quilt");
  EXPECT_EQ(server_kind_word(ServerKind::neoforge), "neoforge");
  EXPECT_EQ(server_kind_word(ServerKind::forge), "forge");
}

}  // namespace
}  // namespace vantrel::core::minecraft
