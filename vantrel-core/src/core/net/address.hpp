// IP addresses as the network watcher reads them from the system, and the loopback test
// that tells whether a listening socket is reachable from this computer only.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

namespace vantrel::core::net {

// Network byte order: the first element is the first octet as written.
using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// 127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.x.y.z. The deprecated IPv4-compatible
// ::127.0.0.1 is not loopback.
[[nodiscard]] bool is_loopback_address(const IpAddress& address);

}  // namespace vantrel::core::net
