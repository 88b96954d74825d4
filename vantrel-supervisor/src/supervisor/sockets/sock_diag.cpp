#include "supervisor/sockets/sock_diag.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

// Larger than any datagram of a dump: the kernel fills at most 32 KiB per datagram.
constexpr std::size_t sock_diag_datagram_size = 32768;
// The kernel answers a dump at once; a silent one must not hold its caller.
constexpr timeval sock_diag_reply_time{.tv_sec = 1, .tv_usec = 0};

// The dump request of the TCP sockets of one address family.
struct SockDiagDumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

std::expected<void, int> dump_tcp_family(int fd, std::uint8_t family, std::uint32_t sequence, std::uint32_t states,
                                         std::uint8_t extensions, const SockDiagVisit& visit) {
  SockDiagDumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  message.request.idiag_ext = extensions;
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
    auto done = walk_sock_diag_datagram(std::span(datagram.data(), static_cast<std::size_t>(length)), sequence, visit);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
}

}  // namespace

std::expected<void, int> dump_tcp_sockets(std::uint32_t states, std::uint8_t extensions, const SockDiagVisit& visit) {
  unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected(errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &sock_diag_reply_time, sizeof sock_diag_reply_time) != 0) {
    return std::unexpected(errno);
  }
  std::uint32_t sequence = 0;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_tcp_family(fd.get(), family, ++sequence, states, extensions, visit); !dumped) {
      return std::unexpected(dumped.error());
    }
  }
  return {};
}

std::expected<bool, int> walk_sock_diag_datagram(std::span<const std::byte> datagram, std::uint32_t sequence,
                                                 const SockDiagVisit& visit) {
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
        const auto attributes = payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof diag), payload.size()));
        if (auto visited = visit(diag, attributes); !visited) return std::unexpected(visited.error());
        break;
      }
      default: break;  // NLMSG_NOOP and the like carry nothing
    }
    datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
  }
  return false;
}

}  // namespace vantrel::supervisor
