// This computer's listening TCP sockets as the kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// report them: the listeners only, where a read of /proc/net/tcp walks every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "game/runner/network/network_watch.hpp"

namespace vantrel::game::runner {

struct TcpListener {
  std::uint64_t inode = 0;
  ListenerEndpoint endpoint;  // protocol tcp; the address as /proc/net/tcp and tcp6 give it

  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// A computer with more listeners than this is refused rather than held in memory.
inline constexpr std::size_t tcp_listener_limit = 65536;

// Every IPv4 and IPv6 TCP socket of this network namespace that is listening, sorted by
// inode. Needs no privilege. Error: the errno of the netlink socket, of a refused dump (the
// kernel's own, e.g. ENOENT without socket diagnostics), EBADMSG for an answer that is
// truncated or not well formed, or EOVERFLOW past tcp_listener_limit listeners.
[[nodiscard]] std::expected<std::vector<TcpListener>, int> tcp_listeners_through_sock_diag();

// Takes the listeners of one datagram of the kernel's answer to the dump request `sequence`
// into `listeners`. True once the dump's end has come. Errors as above.
[[nodiscard]] std::expected<bool, int> take_sock_diag_datagram(std::span<const std::byte> datagram,
                                                               std::uint32_t sequence,
                                                               std::vector<TcpListener>& listeners);

// The endpoints of `listeners` (sorted by inode) whose inode is one of the inode texts of
// `inodes`, in the order of `inodes`.
[[nodiscard]] std::vector<ListenerEndpoint> listeners_with_inodes(const std::vector<TcpListener>& listeners,
                                                                  const std::vector<std::string>& inodes);

}  // namespace vantrel::game::runner
