#include "game/minecraft/install/minigame_plugins.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/minecraft_vendors_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;
using test::FixtureReply;
using test::FixtureRequest;
namespace host = test::vendor_host;

class MinigamePlugins : public ::testing::Test {
 protected:
  test::MinecraftVendorsFixture vendors;
  test::TempDir dir;
  std::vector<std::string> log;
  std::atomic<bool> cancelled{false};

  std::string plugin_url(std::string_view name) {
    return vendors.url(host::product_api, "/api/minigame/plugins/7/" + std::string(name));
  }
  void serve(std::string_view name) {
    vendors.http().route(
        "/api/minigame/plugins/7/" + std::string(name),
        [name = std::string(name)](const FixtureRequest&) { return FixtureReply::text(200, "jar " + name); });
  }
  std::expected<void, std::string> install(std::string_view loader, std::string urls) {
    return install_minigame_plugins(
        dir.path(), loader, protocol::PluginsRequest{std::move(urls), "API.VANTREL.TEST"},
        [this](std::string_view line) { log.emplace_back(line); }, [this] { return cancelled.load(); });
  }
};

TEST_F(MinigamePlugins, InstallsTheProductsPluginsAndSkipsOtherAddresses) {
  serve("a.jar");
  serve("b.jar");
  const std::string plain = "http://" + std::string(host::product_api) + "/api/minigame/plugins/7/c.jar";
  ASSERT_TRUE(install("paper", plugin_url("a.jar") + ",\n" + plain + "\n" + plugin_url("b.jar")).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"[Vantrel] Installing minigame plugins...",
                                           "[Vantrel] Skipped custom plugin: not a Vantrel plugin URL (" + plain + ")",
                                           "[Vantrel] Installed 2 minigame plugin(s): a.jar, b.jar"}));
  EXPECT_EQ(test::read_file(dir / "plugins/a.jar"), "jar a.jar");
  EXPECT_EQ(test::read_file(dir / "plugins/b.jar"), "jar b.jar");
  EXPECT_FALSE(fs::exists(dir / "plugins/c.jar"));
}

TEST_F(MinigamePlugins, OtherLoadersAndEmptyListsDoNothing) {
  serve("a.jar");
  ASSERT_TRUE(install("fabric", plugin_url("a.jar")).has_value());
  ASSERT_TRUE(install("paper", " , \n ").has_value());
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(fs::exists(dir / "plugins"));
  EXPECT_TRUE(vendors.http().requests().empty());
}

TEST_F(MinigamePlugins, ACancelOrAFailedDownloadEndsTheInstall) {
  cancelled = true;
  EXPECT_EQ(install("spigot", plugin_url("a.jar")), std::unexpected(std::string("The plugin install was cancelled.")));
  cancelled = false;
  EXPECT_EQ(
      install("bukkit", plugin_url("a.jar")),
      std::unexpected("The minigame plugin a.jar could not be installed: " + std::string(host::product_api) + ":" +
                      std::to_string(vendors.http().port()) + " does not have a file this needs (HTTP 404)."));
  EXPECT_FALSE(fs::exists(dir / "plugins/a.jar"));

  test::TempDir other;
  test::write_file(other / "plugins", "a file in the way");
  auto blocked = install_minigame_plugins(
      other.path(), "paper", protocol::PluginsRequest{plugin_url("a.jar"), {}}, [](std::string_view) {},
      [] { return false; });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("The plugins folder cannot be created: ")) << blocked.error();
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
