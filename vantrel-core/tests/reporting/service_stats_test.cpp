#include "core/reporting/service_stats.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::reporting {
namespace {

std::string body_of(const ServiceStatsSample& sample) {
  return json::write_compact(service_stats_body("S", "D", sample).body.get());
}

TEST(ServiceStatsBody, EveryMemberIsThereNullWhenUnknown) {
  const Request request = service_stats_body("S", "D", {});
  EXPECT_EQ(request.method, RequestMethod::post);
  EXPECT_EQ(request.auth, RequestAuth::device);
  EXPECT_EQ(request.path, "/api/reporting/service-stats/");
  EXPECT_EQ(body_of({}),
            R"({"cpu_usage":null,"device":"D","gateway_ping":null,"host_ip_address":null,"memory_usage":null,"online_mode":null,"player_count":null,"players":null,"server_age":null,"server_runtime":null,"service":"S"})");

  ServiceStatsSample sample;
  sample.memory_kib = 2048;
  sample.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  sample.gateway_ping = std::numeric_limits<double>::infinity();
  sample.server_age_seconds = 12.5;
  sample.online_mode = false;
  sample.server_runtime = "1h";
  sample.host_ip_address = "203.0.113.9";
  EXPECT_EQ(body_of(sample),
            R"({"cpu_usage":null,"device":"D","gateway_ping":null,"host_ip_address":"203.0.113.9","memory_usage":2097152,"online_mode":false,"player_count":null,"players":null,"server_age":12.5,"server_runtime":"1h","service":"S"})");
}

TEST(ServiceStatsBody, TrackedPlayersWinOverTheListReply) {
  ServiceStatsSample sample;
  sample.list_reply = PlayerListReply{{{"Alex", "0f0e0d0c-0b0a-4908-8706-050403020100"}}, 1, 20};
  nlohmann::json body = nlohmann::json::parse(body_of(sample));
  EXPECT_EQ(body["players"].dump(), R"([{"name":"Alex","platform":"java","uuid":"0f0e0d0c-0b0a-4908-8706-050403020100"}])");
  EXPECT_EQ(body["player_count"], 1);
  sample.list_reply->count.reset();
  sample.list_reply->max.reset();
  EXPECT_TRUE(nlohmann::json::parse(body_of(sample))["player_count"].is_null());

  sample.tracked_players = TrackedPlayers{};
  body = nlohmann::json::parse(body_of(sample));
  EXPECT_EQ(body["players"], nlohmann::json::array());
  EXPECT_EQ(body["player_count"], 0);

  sample.tracked_players->players = {{"Steve", std::nullopt, "bedrock", "2535", "p-1"}, {"Alex", "u", std::nullopt, std::nullopt, std::nullopt}};
  sample.tracked_players->count = 2;
  body = nlohmann::json::parse(body_of(sample));
  EXPECT_EQ(body["players"].dump(),
            R"([{"name":"Steve","platform":"bedrock","platformId":"p-1","uuid":null,"xuid":"2535"},{"name":"Alex","platform":null,"uuid":"u"}])");
  EXPECT_EQ(body["player_count"], 2);
}

}  // namespace
}  // namespace vantrel::core::reporting
