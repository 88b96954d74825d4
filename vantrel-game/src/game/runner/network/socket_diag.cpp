#include "game/runner/network/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {
namespace {

// Larger than any datagram of a dump: the kernel fills at most 32 KiB per datagram.
constexpr std::size_t sock_diag_datagram_size = 32768;
// The kernel answers a dump at once; a silent one must not hold the watcher.
constexpr timeval sock_diag_reply_time{.tv_sec = 1, .tv_usec = 0};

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

// The dump request of the listening TCP sockets of one address family.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

std::expected<void, int> dump_family(int fd, std::uint8_t family, std::uint32_t sequence,
                                     std::vector<TcpListener>& listeners) {
  DumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Only listeners: the kernel then walks its listening hash and not the connections.
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::unexpected(errno);
  }
  alignas(nlmsghdr) std::array<std::byte, sock_diag_datagram_size> datagram;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    // MSG_TRUNC gives the datagram's whole length, so a cut one is seen.
    const ssize_t length =
        ::recvfrom(fd, datagram.data(), datagram.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (length < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (length == 0 || static_cast<std::size_t>(length) > datagram.size()) return std::unexpected(EBADMSG);
    if (sender.nl_pid != 0) continue;  // only the kernel answers
    auto done =
        take_sock_diag_datagram(std::span(datagram.data(), static_cast<std::size_t>(length)), sequence, listeners);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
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
  while (!datagram.empty()) {
    nlmsghdr header;
    if (datagram.size() < sizeof header) return std::unexpected(EBADMSG);
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size()) return std::unexpected(EBADMSG);
    if (header.nlmsg_seq != sequence) return std::unexpected(EBADMSG);
    const auto payload = datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The end carries the dump's outcome: 0, or a negative errno when it failed midway.
        int outcome = 0;
        if (payload.size() >= sizeof outcome) std::memcpy(&outcome, payload.data(), sizeof outcome);
        if (outcome < 0) return std::unexpected(-outcome);
        return true;
      }
      case NLMSG_ERROR: {
        int outcome = 0;
        if (payload.size() < sizeof outcome) return std::unexpected(EBADMSG);
        std::memcpy(&outcome, payload.data(), sizeof outcome);
        return std::unexpected(outcome < 0 ? -outcome : EBADMSG);
      }
      case SOCK_DIAG_BY_FAMILY: {
        inet_diag_msg diag;
        if (payload.size() < sizeof diag) return std::unexpected(EBADMSG);
        std::memcpy(&diag, payload.data(), sizeof diag);
        if (auto listener = listener_of(diag)) {
          if (listeners.size() >= tcp_listener_limit) return std::unexpected(EOVERFLOW);
          listeners.push_back(*listener);
        }
        break;
      }
      default: break;  // NLMSG_NOOP and the like carry nothing
    }
    datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
  }
  return false;
}

std::expected<std::vector<TcpListener>, int> tcp_listeners_through_sock_diag() {
  supervisor::unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected(errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &sock_diag_reply_time, sizeof sock_diag_reply_time) != 0) {
    return std::unexpected(errno);
  }
  std::vector<TcpListener> listeners;
  std::uint32_t sequence = 0;
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_family(fd.get(), family, ++sequence, listeners); !dumped) {
      return std::unexpected(dumped.error());
    }
  }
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
