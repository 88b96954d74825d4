#include "core/reporting/service_stats.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vantrel::core::reporting {
namespace {

json::Value stats_finite_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

json::Value stats_text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

json::Value tracked_player_value(const TrackedPlayer& player) {
  json::Value entry{{"name", player.name},
                    {"uuid", stats_text_or_null(player.uuid)},
                    {"platform", stats_text_or_null(player.platform)}};
  if (player.xuid) entry["xuid"] = *player.xuid;
  if (player.platform_id) entry["platformId"] = *player.platform_id;
  return entry;
}

}  // namespace

Request service_stats_body(std::string_view service_id, std::string_view device_id, const ServiceStatsSample& sample) {
  json::Value players = nullptr;
  json::Value player_count = nullptr;
  if (sample.tracked_players) {
    players = json::Value::array();
    for (const auto& player : sample.tracked_players->players) players.push_back(tracked_player_value(player));
    player_count = sample.tracked_players->count;
  } else if (sample.list_reply) {
    players = json::Value::array();
    for (const auto& player : sample.list_reply->players) {
      players.push_back(json::Value{{"name", player.name}, {"uuid", player.uuid}, {"platform", "java"}});
    }
    if (sample.list_reply->count) player_count = *sample.list_reply->count;
  }

  json::Value body = json::Value::object();
  body["cpu_usage"] = stats_finite_or_null(sample.cpu_percent);
  body["device"] = device_id;
  body["gateway_ping"] = stats_finite_or_null(sample.gateway_ping);
  body["host_ip_address"] = stats_text_or_null(sample.host_ip_address);
  if (sample.memory_kib) {
    // Saturates rather than wrapping for a figure no real server reaches.
    body["memory_usage"] = *sample.memory_kib > UINT64_MAX / 1024 ? UINT64_MAX : *sample.memory_kib * 1024;
  } else {
    body["memory_usage"] = nullptr;
  }
  body["online_mode"] = sample.online_mode ? json::Value(*sample.online_mode) : json::Value(nullptr);
  body["player_count"] = std::move(player_count);
  body["players"] = std::move(players);
  body["server_age"] = stats_finite_or_null(sample.server_age_seconds);
  body["server_runtime"] = stats_text_or_null(sample.server_runtime);
  body["service"] = service_id;
  return Request{RequestMethod::post, "/api/reporting/service-stats/", RequestAuth::device, std::move(body)};
}

}  // namespace vantrel::core::reporting
