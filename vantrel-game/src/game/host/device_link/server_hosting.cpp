#include "game/host/device_link/server_hosting.hpp"

#include <nlohmann/json.hpp>

#include "game/host/device_link/device_link_config.hpp"

namespace vantrel::game::host {

using core::json::Value;

std::optional<core::tunnel::TunnelSpec> read_link_native_config(const Value &reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto config = reply.find("config");
  if (config == reply.end() || !config->is_object()) return std::nullopt;
  const auto links = config->find("links");
  if (links == config->end() || !links->is_array() || links->empty() || !links->front().is_object()) {
    return std::nullopt;
  }
  const auto native = links->front().find("native_config");
  if (native == links->front().end() || !native->is_object()) return std::nullopt;
  return read_native_tunnel_keys(*native);
}

ServerHosting read_server_hosting(const Value &reply, const std::string &device_id) {
  if (!reply.is_object()) return HostingUnknown{};
  const auto config = reply.find("config");
  if (config == reply.end() || !config->is_object()) return HostingUnknown{};
  const auto current = config->find("current_device");
  if (current == config->end()) return HostingUnknown{};
  std::string hosting_device;
  if (current->is_string()) {
    hosting_device = current->get<std::string>();
    if (hosting_device.empty()) return HostingUnknown{};
  } else if (current->is_number()) {
    hosting_device = current->dump();
  } else {
    return HostingUnknown{};
  }
  if (hosting_device != device_id) return HostedElsewhere{std::move(hosting_device)};
  HostedHere here;
  if (const auto target = config->find("target_state"); target != config->end() && target->is_string()) {
    here.target_state = target->get<std::string>();
  }
  here.link_keys = read_link_native_config(reply);
  return here;
}

}  // namespace vantrel::game::host
