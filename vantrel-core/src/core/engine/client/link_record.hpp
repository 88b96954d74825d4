// The link of a server reachable through the product's network, as the desktop
// application hands it to a client join: the host to join and, for each declared port,
// the public port the gateway forwards to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/descriptor/port.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::client {

struct LinkRecord {
  std::string host;                                    // 1 to 253 ASCII letters, digits, "-" and "."
  std::map<std::string, std::uint16_t> forward_ports;  // declared port name → public port

  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// The host from `domain`.`uri`, or else from `fqdn` without a ":port" suffix; nothing
// when that is not a plain host name. Each exposed declared port with a service takes
// the first text "<public>:<port>/<proto>" of the link's `forward_ports` member named
// after its service.
[[nodiscard]] std::optional<LinkRecord> read_link_forward_ports(std::span<const descriptor::Port> ports,
                                                                const json::Value& link);

}  // namespace vantrel::core::client
