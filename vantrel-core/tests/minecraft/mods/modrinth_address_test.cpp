#include "core/minecraft/mods/modrinth_address.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

TEST(ModrinthAddress, HttpsIsJudgedByTheFirstEightBytesInAnyCase) {
  EXPECT_TRUE(is_https_url("https://cdn.modrinth.com/x"));
  EXPECT_TRUE(is_https_url("HTTPS://a"));
  EXPECT_TRUE(is_https_url("https://"));
  EXPECT_FALSE(is_https_url("http://cdn.modrinth.com/x"));
  EXPECT_FALSE(is_https_url("https:/"));
  EXPECT_FALSE(is_https_url(" https://a"));
}

TEST(ModrinthAddress, HostIsLowerCasedWithoutPortAndAbsentWithUserInformation) {
  struct Case {
    std::string address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://CDN.Modrinth.com:8443/data/x", "cdn.modrinth.com"},
      {"HTTP://github.com", "github.com"},
      {"https://github.com?x=1", "github.com"},
      {"https://github.com#top", "github.com"},
      {"https://user:pw@cdn.modrinth.com/x", std::nullopt},
      {"https://cdn.modrinth.com@evil.example/x", std::nullopt},
      {"https://evil.example/@cdn.modrinth.com", "evil.example"},
      {"ftp://cdn.modrinth.com/x", std::nullopt},
      {"cdn.modrinth.com/x", std::nullopt},
      {"https:///path", ""},
      {"https://[::1]:443/x", "[::1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.address), c.host) << c.address;
}

TEST(ModrinthAddress, DatePublishedOrdersNewestFirstAndKeepsTiesStable) {
  auto versions = *json::parse_value(R"([
    {"id":"old","date_published":"2023-01-01T00:00:00Z"},
    {"id":"none"},
    {"id":"new","date_published":"2024-06-01T00:00:00Z"},
    {"id":"tie","date_published":"2023-01-01T00:00:00Z"},
    7
  ])");
  std::vector<json::Value> list(versions.begin(), versions.end());
  std::stable_sort(list.begin(), list.end(), compare_by_date_published);
  std::vector<std::string> order;
  for (const auto& v : list) order.push_back(v.is_object() ? v["id"].get<std::string>() : "7");
  EXPECT_EQ(order, (std::vector<std::string>{"new", "old", "tie", "none", "7"}));
  EXPECT_FALSE(compare_by_date_published(list[1], list[2]));
  EXPECT_FALSE(compare_by_date_published(list[2], list[1]));
}

}  // namespace
}  // namespace vantrel::core::minecraft
