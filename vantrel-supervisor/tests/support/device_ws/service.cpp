#include "support/device_ws/service.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace vantrel::test {

DeviceWsService::DeviceWsService(std::string server_id, std::string device_id)
    : DeviceWsService(std::vector<std::string>{std::move(server_id)}, std::move(device_id)) {}

DeviceWsService::DeviceWsService(const std::vector<std::string>& server_ids, std::string device_id)
    : device_id_(std::move(device_id)) {
  http.route("/jwks", [this](const FixtureRequest&) {
    return FixtureReply::text(200, nlohmann::json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
  });
  nlohmann::json servers = nlohmann::json::array();
  for (const std::string& id : server_ids) servers.push_back({{"id", id}, {"current_user_role", "admin"}});
  http.route("/api/server/", [body = servers.dump()](const FixtureRequest&) {
    return FixtureReply::text(200, body, "application/json");
  });
  const nlohmann::json devices = nlohmann::json::array({nlohmann::json{{"id", device_id_}}});
  http.route("/api/device/", [body = devices.dump()](const FixtureRequest&) {
    return FixtureReply::text(200, body, "application/json");
  });
}

supervisor::device_ws::DeviceSocketConfig DeviceWsService::config(
    std::shared_ptr<supervisor::device_ws::ConsoleBackend> console_backend) const {
  supervisor::device_ws::DeviceSocketConfig config;
  config.gateway_tls = true;
  config.relay_chat = true;
  config.api_url = http.url("/");
  config.jwks_url = http.url("/jwks");
  config.device_id = device_id_;
  config.console_backend = std::move(console_backend);
  return config;
}

}  // namespace vantrel::test
