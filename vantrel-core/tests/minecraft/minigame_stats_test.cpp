#include "core/minecraft/minigame_stats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::minecraft {
namespace {

TEST(MinigameStats, OnlyReportsRightAfterTheServersPrefixCount) {
  const auto request = minigame_stats_request(
      "srv1", R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"spleef","match":7,"players":[],"server":"x"} trailing)");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "/api/minigame/stats/");
  EXPECT_EQ(request->method, reporting::RequestMethod::post);
  EXPECT_EQ(request->auth, reporting::RequestAuth::device);
  EXPECT_EQ(json::write_compact(request->body.get()),
            R"({"game":"spleef","match":"srv1:7","players":[],"server":"srv1"})");

  struct Case {
    std::string_view line;
    std::optional<std::string_view> match;
  };
  const Case cases[] = {
      {R"([12:00:00] [Server thread/INFO]: [Arena] [VANTREL:STATS] {"game":"g","match":"m","players":0})", "srv1:m"},
      {"\x1b[0m[12:00:00 \x1b[32mINFO\x1b[0m]: [VANTREL:STATS] {\"game\":\"g\",\"match\":0,\"players\":false}",
       "srv1:0"},
      {R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"g","match":2.5,"players":[]})", "srv1:2.5"},
      {R"([12:00:00 INFO]: <Steve> [VANTREL:STATS] {"game":"g","match":1,"players":[]})", std::nullopt},
      {R"([12:00:00 INFO]: Steve said [VANTREL:STATS] {"game":"g","match":1,"players":[]})", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"g","match":"","players":[]})", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"g","match":true,"players":[]})", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"g","match":1,"players":null})", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"g","match":1})", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] {"game":"","match":1,"players":[]})", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] [1,2])", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] not json)", std::nullopt},
      {R"([12:00:00 INFO]: [VANTREL:STATS] )", std::nullopt},
      {R"([12:00:00 INFO]: [Unclosed [VANTREL:STATS] {"game":"g","match":1,"players":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = minigame_stats_request("srv1", c.line);
    EXPECT_EQ(got.has_value(), c.match.has_value()) << c.line;
    if (got && c.match) {
      EXPECT_EQ(got->body.get()["match"], *c.match) << c.line;
    }
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
