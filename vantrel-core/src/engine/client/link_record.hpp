// A server's link as the product's web service gives it: the public host to join and,
// for each exposed port, the public port the gateway forwards to it. Pure reading of an
// already parsed value; the join builders and the client plan take the result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/port.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::client {

struct LinkRecord {
  std::string host;                              // 1 to 253 ASCII letters, digits, "-" and "."
  std::map<std::string, std::uint16_t> ports;    // declared port name -> public port, 1 to 65535

  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// None when the link names no usable host (`domain.uri` when it is non-empty text, else
// `fqdn` without a trailing ":<digits>"). Each exposed declared port with a service gets
// the public port of the first "<public>:<port>/<proto>" text under
// `forward_ports.<service>` that matches its number and protocol.
[[nodiscard]] std::optional<LinkRecord> read_link_forward_ports(const std::vector<descriptor::Port>& ports,
                                                               const json::Value& link);

}  // namespace vantrel::core::client
