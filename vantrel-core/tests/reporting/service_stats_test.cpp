#include "core/reporting/service_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::reporting {
namespace {

std::string stats_text(const ServiceStatsSample& sample) {
  return json::write_compact(service_stats_body("svc", "dev", sample).body.get());
}

TEST(ServiceStatsBody, AnEmptySampleGivesNineNulls) {
  const auto request = service_stats_body("svc", "dev", ServiceStatsSample{});
  EXPECT_EQ(request.method, RequestMethod::post);
  EXPECT_EQ(request.auth, RequestAuth::device);
  EXPECT_EQ(request.path, "/api/reporting/service-stats/");
  EXPECT_EQ(json::write_compact(request.body.get()),
            R"({"cpu_usage":null,"device":"dev","gateway_ping":null,"host_ip_address":null,"memory_usage":null,)"
            R"("online_mode":null,"player_count":null,"players":null,"server_age":null,"server_runtime":null,)"
            R"("service":"svc"})");
}

TEST(ServiceStatsBody, FiguresBecomeTheirMembers) {
  ServiceStatsSample sample;
  sample.memory_kib = 2048;
  sample.cpu_percent = 18.75;
  sample.server_age_seconds = 1200.0;
  sample.gateway_ping = 12.5;
  sample.server_runtime = "2024-05-01T10:00:00.000Z";
  sample.host_ip_address = "10.0.0.1";
  sample.online_mode = false;
  EXPECT_EQ(stats_text(sample),
            R"({"cpu_usage":18.75,"device":"dev","gateway_ping":12.5,"host_ip_address":"10.0.0.1",)"
            R"("memory_usage":2097152,"online_mode":false,"player_count":null,"players":null,"server_age":1200.0,)"
            R"("server_runtime":"2024-05-01T10:00:00.000Z","service":"svc"})");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    ServiceStatsSample odd;
    odd.cpu_percent = bad;
    odd.server_age_seconds = bad;
    odd.gateway_ping = bad;
    const auto body = service_stats_body("svc", "dev", odd).body.get();
    EXPECT_TRUE(body["cpu_usage"].is_null());
    EXPECT_TRUE(body["server_age"].is_null());
    EXPECT_TRUE(body["gateway_ping"].is_null());
  }
}

TEST(ServiceStatsBody, TrackedPlayersWinOverTheListReply) {
  PlayerListReply reply;
  reply.players = {{"Steve", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}};
  reply.count = 1;
  reply.max = 20;

  ServiceStatsSample listed;
  listed.list_reply = reply;
  auto body = service_stats_body("svc", "dev", listed).body.get();
  EXPECT_EQ(json::write_compact(body["players"]),
            R"([{"name":"Steve","platform":"java","uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5"}])");
  EXPECT_EQ(body["player_count"], 1);

  reply.count.reset();
  reply.max.reset();
  listed.list_reply = reply;
  EXPECT_TRUE(service_stats_body("svc", "dev", listed).body.get()["player_count"].is_null());

  ServiceStatsSample tracked = listed;
  tracked.tracked_players = TrackedPlayers{};
  body = service_stats_body("svc", "dev", tracked).body.get();
  EXPECT_EQ(body["players"], json::Value::array());
  EXPECT_EQ(body["player_count"], 0);

  tracked.tracked_players =
      TrackedPlayers{{TrackedPlayer{"Alex", "00000000-0000-0000-0000-0000000009e7", "bedrock", "2535", "p-1"},
                      TrackedPlayer{"Steve", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                     2};
  body = service_stats_body("svc", "dev", tracked).body.get();
  EXPECT_EQ(json::write_compact(body["players"]),
            R"([{"name":"Alex","platform":"bedrock","platformId":"p-1","uuid":"00000000-0000-0000-0000-0000000009e7",)"
            R"("xuid":"2535"},{"name":"Steve","platform":null,"uuid":null}])");
  EXPECT_EQ(body["player_count"], 2);
}

}  // namespace
}  // namespace vantrel::core::reporting
