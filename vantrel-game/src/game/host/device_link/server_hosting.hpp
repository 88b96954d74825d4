// Who hosts a server whose gateway tunnel keeps failing its handshake: the
// product's web service is asked on a thread of its own, and its answer reaches
// the host loop as one message.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/json/value.hpp"
#include "core/net/tunnel.hpp"

namespace vantrel::game::host {

struct HostingUnknown {};
struct HostedElsewhere {
  std::string device;
};
struct HostedHere {
  std::optional<std::string> target_state;
  std::optional<core::tunnel::TunnelSpec> link_keys;  // no forwarded ports
};

using ServerHosting = std::variant<HostingUnknown, HostedElsewhere, HostedHere>;

// The first link's keys in a server record of the web service; none when a
// required key is missing or blank. Texts are trimmed.
[[nodiscard]] std::optional<core::tunnel::TunnelSpec> read_link_native_config(const core::json::Value &reply);

// The answer a server record gives for this device.
[[nodiscard]] ServerHosting read_server_hosting(const core::json::Value &reply, const std::string &device_id);

}  // namespace vantrel::game::host
