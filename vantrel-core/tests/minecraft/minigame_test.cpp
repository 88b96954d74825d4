#include "core/minecraft/minigame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "core/net/product_endpoints.hpp"

namespace vantrel::core::minecraft {
namespace {

json::Value environment(std::string_view urls) {
  json::Value env = json::Value::object();
  env["CUSTOM_PLUGINS"] = urls;
  return env;
}

std::string fallback_name(std::string_view url) {
  return "vantrel-plugin-" + digest::sha1_digest(url).substr(0, 12) + ".jar";
}

TEST(PlanMinigamePlugins, NamesEachPluginAfterItsAddress) {
  const std::string base = "https://" + std::string(kProductionApiHost) + "/api/minigame/plugins";
  struct Case {
    std::string url;
    std::string file_name;
  };
  const Case cases[] = {
      {base + "/42/Arena%20Games.jar?v=2", "Arena Games.jar"},
      {base + "/42/arena", "arena.jar"},
      {base + "/42/Arena.JAR#x", "Arena.JAR"},
      {base + "/42/caf%C3%A9%2Bplus", "café+plus.jar"},
      // "+4" reads as a signed hexadecimal byte.
      {base + "/42/%+41b",
       "\x04"
       "1b.jar"},
      {base + "/42/ spaced%20", "spaced.jar"},
      {base + "/42/", fallback_name(base + "/42/")},
      {"https://x/x/%2F.jar", fallback_name("https://x/x/%2F.jar")},
      {"https://x/x/%zz.jar", fallback_name("https://x/x/%zz.jar")},
      {"https://x/x/%-1.jar", fallback_name("https://x/x/%-1.jar")},
      {"https://x/x/%ff.jar", fallback_name("https://x/x/%ff.jar")},
      {"https://x/x/%2e%2E", fallback_name("https://x/x/%2e%2E")},
      {"https://x/x/a%5Cb.jar", fallback_name("https://x/x/a%5Cb.jar")},
      {"https://x?a/b.jar", fallback_name("https://x?a/b.jar")},
      {"https:///b.jar", fallback_name("https:///b.jar")},
      {"://x/b.jar", fallback_name("://x/b.jar")},
      {"1https://x/b.jar", fallback_name("1https://x/b.jar")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_minigame_plugins("paper", environment(c.url)), (std::vector<PluginPlanEntry>{{c.url, c.file_name}}))
        << c.url;
  }
}

TEST(PlanMinigamePlugins, KeepsTheFirstOfRepeatedNamesAndOnlyPluginLoaders) {
  const json::Value env = environment(" https://a/p/x.jar ,\n https://b/q/x.jar,https://c/r/y\n\n, https://c/r/y.jar ");
  const std::vector<PluginPlanEntry> plan{{"https://a/p/x.jar", "x.jar"}, {"https://c/r/y", "y.jar"}};
  for (std::string_view loader : {"paper", "spigot", "bukkit"}) EXPECT_EQ(plan_minigame_plugins(loader, env), plan);
  for (std::string_view loader : {"fabric", "Paper", "vanilla", ""}) {
    EXPECT_TRUE(plan_minigame_plugins(loader, env).empty()) << loader;
  }
  EXPECT_TRUE(plan_minigame_plugins("paper", environment(" , \n ")).empty());
  json::Value not_text = json::Value::object();
  not_text["CUSTOM_PLUGINS"] = json::Value::array({"https://a/p/x.jar"});
  EXPECT_TRUE(plan_minigame_plugins("paper", not_text).empty());
  EXPECT_TRUE(plan_minigame_plugins("paper", json::Value()).empty());
}

TEST(IsMinigamePluginUrl, AcceptsOnlyThePluginDownloadsOfTheProductsHosts) {
  const std::string host(kProductionApiHost);
  const std::string staging(kStagingApiHost);
  struct Case {
    std::string url;
    std::optional<std::string> api_host;
    bool accepted;
  };
  const Case cases[] = {
      {"https://" + host + "/api/minigame/plugins/1/a.jar", std::nullopt, true},
      {"HTTPS://" + staging + "/api/minigame/plugins/1/a.jar?v=1#x", std::nullopt, true},
      {"https://u@" + host + ":8443/api/minigame/plugins/1/a.jar", std::nullopt, true},
      {"https://" + host + ":/api/minigame/plugins/1/a.jar", std::nullopt, true},
      {"https://u@" + host + ":84a3/api/minigame/plugins/1/a.jar", std::nullopt, false},
      {"https://PLUGINS.example.test/api/minigame/plugins/1/a.jar", "plugins.example.test", true},
      {"https://plugins.example.test/api/minigame/plugins/1/a.jar", "PLUGINS.EXAMPLE.TEST", true},
      {"https://plugins.example.test/api/minigame/plugins/1/a.jar", "", false},
      {"https://plugins.example.test/api/minigame/plugins/1/a.jar", std::nullopt, false},
      {"https://" + host + ".evil.test/api/minigame/plugins/1/a.jar", std::nullopt, false},
      {"https://" + host + "@evil.test/api/minigame/plugins/1/a.jar", std::nullopt, false},
      {"http://" + host + "/api/minigame/plugins/1/a.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/../../admin", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/%2E%2e/admin", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/%2e/a.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/..a/a.jar", std::nullopt, true},
      {"https://" + host + "/api/minigame/Plugins/1/a.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins", std::nullopt, false},
      {"https://" + host + "?/api/minigame/plugins/1/a.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/1/a b.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/1/a\u00a0b.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/1/a\u0085b.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/1\\a.jar", std::nullopt, false},
      {"https://" + host + "/api/minigame/plugins/1/caf\u00e9.jar", std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_minigame_plugin_url(c.url, c.api_host), c.accepted) << c.url;
}

}  // namespace
}  // namespace vantrel::core::minecraft
