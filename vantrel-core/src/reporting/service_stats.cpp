#include "core/reporting/service_stats.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantrel::core::reporting {
namespace {

json::Value finite_or_null(const std::optional<double>& figure) {
  if (!figure || !std::isfinite(*figure)) return nullptr;
  return *figure;
}

template <class T>
json::Value present_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

Request service_stats_body(std::string_view service, std::string_view device, const ServiceStatsSample& sample) {
  json::Value players = nullptr;
  json::Value player_count = nullptr;
  if (sample.tracked_players) {
    players = json::Value::array();
    for (const TrackedPlayer& tracked : sample.tracked_players->players) {
      json::Value player{{"name", tracked.name}, {"uuid", present_or_null(tracked.uuid)},
                         {"platform", present_or_null(tracked.platform)}};
      if (tracked.xuid) player["xuid"] = *tracked.xuid;
      if (tracked.platform_id) player["platformId"] = *tracked.platform_id;
      players.push_back(std::move(player));
    }
    player_count = sample.tracked_players->count;
  } else if (sample.list_reply) {
    players = json::Value::array();
    for (const ListedPlayer& listed : sample.list_reply->players) {
      players.push_back(json::Value{{"name", listed.name}, {"uuid", listed.uuid}, {"platform", "java"}});
    }
    player_count = present_or_null(sample.list_reply->count);
  }

  json::Value body = json::Value::object();
  body["cpu_usage"] = finite_or_null(sample.cpu_percent);
  body["device"] = std::string(device);
  body["gateway_ping"] = finite_or_null(sample.gateway_ping);
  body["host_ip_address"] = present_or_null(sample.host_ip_address);
  body["memory_usage"] = sample.memory_kib ? json::Value(*sample.memory_kib * 1024) : json::Value(nullptr);
  body["online_mode"] = present_or_null(sample.online_mode);
  body["player_count"] = std::move(player_count);
  body["players"] = std::move(players);
  body["server_age"] = finite_or_null(sample.server_age_seconds);
  body["server_runtime"] = present_or_null(sample.server_runtime);
  body["service"] = std::string(service);

  Request request;
  request.method = RequestMethod::post;
  request.auth = RequestAuth::device;
  request.path = "/api/reporting/service-stats/";
  request.body = json::Box(std::move(body));
  return request;
}

}  // namespace vantrel::core::reporting
