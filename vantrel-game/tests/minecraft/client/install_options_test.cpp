#include "game/minecraft/client/install_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "support/scoped_env.hpp"

namespace vantrel::game::minecraft_client {
namespace {

TEST(LauncherMetaAddress, TheVariableWinsWithoutItsTrailingSlashes) {
  struct Case {
    std::optional<std::string> variable;
    std::string address;
  };
  const std::string standard = supervisor::minecraft_vendors().modrinth_launcher_meta.address;
  const std::vector<Case> cases{
      {"https://meta.example.test//", "https://meta.example.test"},
      {"https://meta.example.test/v0", "https://meta.example.test/v0"},
      {std::nullopt, standard},
      // Not UTF-8: the standard address.
      {std::string("https://meta.\xff.test"), standard},
  };
  for (const Case& c : cases) {
    test::ScopedEnv set("MODRINTH_LAUNCHER_META_URL", c.variable);
    EXPECT_EQ(launcher_meta_base_url(), c.address) << c.variable.value_or("(unset)");
  }
  EXPECT_EQ(standard, "https://launcher-meta.modrinth.com");
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
