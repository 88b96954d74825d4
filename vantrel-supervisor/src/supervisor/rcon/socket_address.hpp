// Literal socket addresses ("1.2.3.4:25575", "[::1]:25575") as the remote console
// clients accept them: no host names, so no name lookup ever happens on their behalf.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::supervisor {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// An IPv4 address and port, or a bracketed IPv6 address and port; anything else
// (host names, missing or out-of-range ports, zone suffixes) gives nothing.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A host written as an IPv4 or an IPv6 address (no brackets) with a port; a host name or
// a zone suffix gives nothing, so no name lookup is ever needed to reach what it gives.
[[nodiscard]] std::optional<SocketAddress> literal_socket_address(std::string_view host, std::uint16_t port);

}  // namespace vantrel::supervisor
