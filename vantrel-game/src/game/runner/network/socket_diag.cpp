#include "game/runner/network/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "supervisor/sockets/sock_diag.hpp"

namespace vantrel::game::runner {
namespace {

bool by_inode(const TcpListener& a, const TcpListener& b) { return a.inode < b.inode; }

// The listener of one answer message; nothing for another state or family.
std::optional<TcpListener> listener_of(const inet_diag_msg& diag) {
  if (diag.idiag_state != TCP_LISTEN) return std::nullopt;
  // The address words are in network byte order, so their bytes are the address's in order.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(diag.id.idiag_src);
  core::net::IpAddress address;
  if (diag.idiag_family == AF_INET) {
    core::net::Ipv4Address v4;
    std::memcpy(v4.data(), bytes, v4.size());
    address = v4;
  } else if (diag.idiag_family == AF_INET6) {
    core::net::Ipv6Address v6;
    std::memcpy(v6.data(), bytes, v6.size());
    address = v6;
  } else {
    return std::nullopt;
  }
  return TcpListener{diag.idiag_inode, ListenerEndpoint{ListenerProtocol::tcp, ntohs(diag.id.idiag_sport), address}};
}

// Takes the listener of one record of the kernel's answer into `listeners`.
std::expected<void, int> take_listener(const inet_diag_msg& diag, std::vector<TcpListener>& listeners) {
  auto listener = listener_of(diag);
  if (!listener) return {};
  if (listeners.size() >= tcp_listener_limit) return std::unexpected(EOVERFLOW);
  listeners.push_back(*listener);
  return {};
}

// An inode text as the descriptor links write it: decimal digits without a leading zero.
std::optional<std::uint64_t> inode_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<bool, int> take_sock_diag_datagram(std::span<const std::byte> datagram, std::uint32_t sequence,
                                                 std::vector<TcpListener>& listeners) {
  return supervisor::walk_sock_diag_datagram(
      datagram, sequence,
      [&](const inet_diag_msg& diag, std::span<const std::byte>) { return take_listener(diag, listeners); });
}

std::expected<std::vector<TcpListener>, int> tcp_listeners_through_sock_diag() {
  std::vector<TcpListener> listeners;
  // Only listeners: the kernel then walks its listening hash and not the connections.
  auto dumped = supervisor::dump_tcp_sockets(
      1u << TCP_LISTEN, 0,
      [&](const inet_diag_msg& diag, std::span<const std::byte>) { return take_listener(diag, listeners); });
  if (!dumped) return std::unexpected(dumped.error());
  std::sort(listeners.begin(), listeners.end(), by_inode);
  return listeners;
}

std::vector<ListenerEndpoint> listeners_with_inodes(const std::vector<TcpListener>& listeners,
                                                    const std::vector<std::string>& inodes) {
  std::vector<ListenerEndpoint> found;
  for (const std::string& text : inodes) {
    const auto inode = inode_number(text);
    if (!inode) continue;
    auto [first, last] = std::equal_range(listeners.begin(), listeners.end(), TcpListener{*inode, {}}, by_inode);
    for (; first != last; ++first) found.push_back(first->endpoint);
  }
  return found;
}

}  // namespace vantrel::game::runner
