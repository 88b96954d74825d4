// The TCP sockets a process listens on, read from the kernel's own tables rather than from
// a tool's printed columns, whose padding changes with every other socket of the machine.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <set>
#include <string>

namespace vantrel::test {

struct TcpListener {
  // The address as the kernel's table holds it (hexadecimal, in its own byte order).
  std::string address;
  std::uint16_t port = 0;
  bool ipv6 = false;

  friend auto operator<=>(const TcpListener&, const TcpListener&) = default;
};

// Every listening TCP socket of `pid` (one of its descriptors), IPv4 and IPv6.
[[nodiscard]] std::set<TcpListener> tcp_listeners_of(pid_t pid);

}  // namespace vantrel::test
