#include "game/host/server_hosting.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::game::host {
namespace {

using core::json::Value;

std::optional<std::string> hosting_trimmed_text(const Value &object,
                                                const char *name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  const std::string &text = found->get_ref<const std::string &>();
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return std::nullopt;
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

} // namespace

std::optional<core::tunnel::TunnelSpec>
read_link_native_config(const Value &reply) {
  if (!reply.is_object())
    return std::nullopt;
  const auto config = reply.find("config");
  if (config == reply.end() || !config->is_object())
    return std::nullopt;
  const auto links = config->find("links");
  if (links == config->end() || !links->is_array() || links->empty() ||
      !links->front().is_object()) {
    return std::nullopt;
  }
  const auto native = links->front().find("native_config");
  if (native == links->front().end() || !native->is_object())
    return std::nullopt;
  auto private_key = hosting_trimmed_text(*native, "client_privkey");
  auto peer_key = hosting_trimmed_text(*native, "gateway_pubkey");
  auto endpoint = hosting_trimmed_text(*native, "link_address");
  if (!private_key || !peer_key || !endpoint)
    return std::nullopt;
  core::tunnel::TunnelSpec spec;
  spec.private_key = std::move(*private_key);
  spec.peer_public_key = std::move(*peer_key);
  spec.endpoint = std::move(*endpoint);
  spec.address = hosting_trimmed_text(*native, "address");
  spec.allowed_ips = hosting_trimmed_text(*native, "allowed_ips");
  return spec;
}

ServerHosting read_server_hosting(const Value &reply,
                                  const std::string &device_id) {
  if (!reply.is_object())
    return HostingUnknown{};
  const auto config = reply.find("config");
  if (config == reply.end() || !config->is_object())
    return HostingUnknown{};
  const auto current = config->find("current_device");
  if (current == config->end())
    return HostingUnknown{};
  std::string hosting_device;
  if (current->is_string()) {
    hosting_device = current->get<std::string>();
    if (hosting_device.empty())
      return HostingUnknown{};
  } else if (current->is_number()) {
    hosting_device = current->dump();
  } else {
    return HostingUnknown{};
  }
  if (hosting_device != device_id)
    return HostedElsewhere{std::move(hosting_device)};
  HostedHere here;
  if (const auto target = config->find("target_state");
      target != config->end() && target->is_string()) {
    here.target_state = target->get<std::string>();
  }
  here.link_keys = read_link_native_config(reply);
  return here;
}

} // namespace vantrel::game::host
