#include "supervisor/restic/connection_traffic.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor::restic {
namespace {

// Larger than any datagram of a dump: the kernel fills at most 32 KiB per datagram.
constexpr std::size_t traffic_datagram_size = 32768;
// The kernel answers a dump at once; a silent one must not hold the run.
constexpr timeval traffic_reply_time{.tv_sec = 1, .tv_usec = 0};
// Where the kernel's struct tcp_info keeps the two counts. Its layout is part of the
// kernel's interface (fields are only ever added at its end); the C library's copy of the
// struct stops before them.
constexpr std::size_t tcp_info_bytes_acked = 120;
constexpr std::size_t tcp_info_bytes_received = 128;
// Name lookups over TCP go to this port, and are no sign of the repository.
constexpr std::uint16_t traffic_lookup_port = 53;

// The connection states in which bytes can have moved; a connection the far end reset is
// closed, and keeps its counts until its descriptor goes.
constexpr std::uint32_t traffic_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                                         (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING) |
                                         (1u << TCP_CLOSE);

struct TrafficDumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// "socket:[12345]" as a descriptor link reads.
std::optional<std::uint64_t> socket_link_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  link = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (error != std::errc() || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

std::uint64_t tcp_info_count(std::span<const std::byte> info, std::size_t offset) {
  std::uint64_t value = 0;
  if (info.size() >= offset + sizeof value) std::memcpy(&value, info.data() + offset, sizeof value);
  return value;
}

std::expected<void, int> dump_connections(int fd, std::uint8_t family, std::uint32_t sequence,
                                          std::span<const std::uint64_t> inodes,
                                          std::vector<TcpConnectionCount>& counts) {
  TrafficDumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = traffic_states;
  message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::unexpected(errno);
  }
  alignas(nlmsghdr) std::array<std::byte, traffic_datagram_size> datagram;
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
    auto done = take_connection_datagram(std::span(datagram.data(), static_cast<std::size_t>(length)), sequence, inodes,
                                         counts);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
}

bool traffic_by_inode(const TcpConnectionCount& a, const TcpConnectionCount& b) { return a.inode < b.inode; }

}  // namespace

std::optional<TcpFarEnd> far_end_named_in(std::string_view error) {
  // The far end of a connection comes after its near end and "->"; a dial names only it.
  std::size_t start = error.rfind("->");
  if (start != std::string_view::npos) {
    start += 2;
  } else {
    for (const std::string_view dial : {"dial tcp ", "dial tcp4 ", "dial tcp6 "}) {
      if (const std::size_t at = error.rfind(dial); at != std::string_view::npos) {
        start = at + dial.size();
        break;
      }
    }
    if (start == std::string_view::npos) return std::nullopt;
  }
  std::string_view endpoint = error.substr(start);
  endpoint = endpoint.substr(0, endpoint.find(": "));
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port_text = endpoint.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, failed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (failed != std::errc() || end != port_text.data() + port_text.size() || port == 0) return std::nullopt;
  TcpFarEnd far_end;
  far_end.port = port;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string address(host);
  if (!bracketed && ::inet_pton(AF_INET, address.c_str(), far_end.address.data()) == 1) {
    far_end.family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), far_end.address.data()) == 1) {
    far_end.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return far_end;
}

std::expected<std::vector<std::uint64_t>, int> process_socket_inodes(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::unexpected(errno);
  std::vector<std::uint64_t> inodes;
  std::array<char, 64> link{};
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, link.data(), link.size());
    // A descriptor closed since the folder was read, or a link too long to be a socket's.
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) continue;
    if (auto inode = socket_link_inode(std::string_view(link.data(), static_cast<std::size_t>(length)))) {
      inodes.push_back(*inode);
      if (inodes.size() >= process_socket_limit) break;
    }
  }
  ::closedir(listing);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

std::expected<bool, int> take_connection_datagram(std::span<const std::byte> datagram, std::uint32_t sequence,
                                                  std::span<const std::uint64_t> inodes,
                                                  std::vector<TcpConnectionCount>& counts) {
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
        if (!std::binary_search(inodes.begin(), inodes.end(), std::uint64_t{diag.idiag_inode})) break;
        if (diag.idiag_family != AF_INET && diag.idiag_family != AF_INET6) break;
        TcpConnectionCount count;
        count.inode = diag.idiag_inode;
        count.far_end.family = diag.idiag_family;
        // The address words are in network byte order, so their bytes are the address's in order.
        std::memcpy(count.far_end.address.data(), diag.id.idiag_dst,
                    diag.idiag_family == AF_INET ? 4 : count.far_end.address.size());
        count.far_end.port = ntohs(diag.id.idiag_dport);
        auto attributes = payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof diag), payload.size()));
        while (attributes.size() >= sizeof(rtattr)) {
          rtattr attribute;
          std::memcpy(&attribute, attributes.data(), sizeof attribute);
          if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes.size()) {
            return std::unexpected(EBADMSG);
          }
          if (attribute.rta_type == INET_DIAG_INFO) {
            const auto info = attributes.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
            count.bytes_acked = tcp_info_count(info, tcp_info_bytes_acked);
            count.bytes_received = tcp_info_count(info, tcp_info_bytes_received);
          }
          attributes = attributes.subspan(std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), attributes.size()));
        }
        counts.push_back(count);
        break;
      }
      default: break;  // NLMSG_NOOP and the like carry nothing
    }
    datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
  }
  return false;
}

std::expected<std::vector<TcpConnectionCount>, int> tcp_connection_counts(std::span<const std::uint64_t> inodes) {
  std::vector<TcpConnectionCount> counts;
  if (inodes.empty()) return counts;
  unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected(errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &traffic_reply_time, sizeof traffic_reply_time) != 0) {
    return std::unexpected(errno);
  }
  std::uint32_t sequence = 0;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    if (auto dumped = dump_connections(fd.get(), family, ++sequence, inodes, counts); !dumped) {
      return std::unexpected(dumped.error());
    }
  }
  std::sort(counts.begin(), counts.end(), traffic_by_inode);
  return counts;
}

std::optional<std::vector<TcpConnectionCount>> ConnectionTraffic::look() {
  if (!usable_) return std::nullopt;
  auto inodes = process_socket_inodes(pid_);
  // The process has ended (its folder goes once it is collected): nothing moves any more.
  if (!inodes) return std::vector<TcpConnectionCount>{};
  auto counts = tcp_connection_counts(*inodes);
  if (!counts) {
    // A kernel without socket diagnostics, or one that does not let this process ask, will
    // not tell later either; an answer cut short or late may come whole next time.
    const int error = counts.error();
    if (error == ENOENT || error == EPERM || error == EACCES || error == EPROTONOSUPPORT || error == EAFNOSUPPORT ||
        error == EOPNOTSUPP) {
      usable_ = false;
    }
    return std::nullopt;
  }
  std::vector<TcpConnectionCount> spoken;
  for (const auto& count : *counts) {
    if (count.bytes_received != 0 && count.far_end.port != traffic_lookup_port) spoken.push_back(count);
  }
  return spoken;
}

bool ConnectionTraffic::moved() {
  auto now = look();
  if (!now) return false;
  bool moved = false;
  for (const auto& count : *now) {
    const auto before = std::lower_bound(last_.begin(), last_.end(), count, traffic_by_inode);
    const bool known = before != last_.end() && before->inode == count.inode;
    if (!known || count.bytes_acked != before->bytes_acked || count.bytes_received != before->bytes_received) {
      moved = true;
      far_end_ = count.far_end;
    }
  }
  if (!far_end_ && !now->empty()) far_end_ = now->back().far_end;
  last_ = std::move(*now);
  return moved;
}

void ConnectionTraffic::rebase() {
  auto now = look();
  if (!now) return;
  if (!far_end_ && !now->empty()) far_end_ = now->back().far_end;
  last_ = std::move(*now);
}

}  // namespace vantrel::supervisor::restic
