#include "supervisor/restic/connection_traffic.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "supervisor/sockets/sock_diag.hpp"
#include "supervisor/sockets/tcp_info_counts.hpp"

namespace vantrel::supervisor::restic {
namespace {

// Name lookups over TCP go to this port, and are no sign of the repository.
constexpr std::uint16_t traffic_lookup_port = 53;

// The connection states in which bytes can have moved; a connection the far end reset is
// closed, and keeps its counts until its descriptor goes.
constexpr std::uint32_t traffic_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                                         (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING) |
                                         (1u << TCP_CLOSE);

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

// Takes the connection of one record of the kernel's answer into `counts` when its inode is
// one of `inodes` (sorted).
std::expected<void, int> take_connection(const inet_diag_msg& diag, std::span<const std::byte> attributes,
                                         std::span<const std::uint64_t> inodes,
                                         std::vector<TcpConnectionCount>& counts) {
  if (!std::binary_search(inodes.begin(), inodes.end(), std::uint64_t{diag.idiag_inode})) return {};
  if (diag.idiag_family != AF_INET && diag.idiag_family != AF_INET6) return {};
  TcpConnectionCount count;
  count.inode = diag.idiag_inode;
  count.far_end.family = diag.idiag_family;
  // The address words are in network byte order, so their bytes are the address's in order.
  std::memcpy(count.far_end.address.data(), diag.id.idiag_dst,
              diag.idiag_family == AF_INET ? 4 : count.far_end.address.size());
  count.far_end.port = ntohs(diag.id.idiag_dport);
  count.state = diag.idiag_state;
  count.unacked = diag.idiag_wqueue;
  count.unread = diag.idiag_rqueue;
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
  return {};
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
  return walk_sock_diag_datagram(datagram, sequence,
                                 [&](const inet_diag_msg& diag, std::span<const std::byte> attributes) {
                                   return take_connection(diag, attributes, inodes, counts);
                                 });
}

std::expected<std::vector<TcpConnectionCount>, int> tcp_connection_counts(std::span<const std::uint64_t> inodes) {
  std::vector<TcpConnectionCount> counts;
  if (inodes.empty()) return counts;
  auto dumped = dump_tcp_sockets(traffic_states, 1u << (INET_DIAG_INFO - 1),
                                 [&](const inet_diag_msg& diag, std::span<const std::byte> attributes) {
                                   return take_connection(diag, attributes, inodes, counts);
                                 });
  if (!dumped) return std::unexpected(dumped.error());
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

TrafficMoved ConnectionTraffic::moved() {
  auto now = look();
  if (!now) return {};
  TrafficMoved moved;
  moved.looked = true;
  std::vector<Followed> followed;
  followed.reserve(now->size());
  for (const auto& count : *now) {
    const auto before =
        std::lower_bound(last_.begin(), last_.end(), count.inode,
                         [](const Followed& seen, std::uint64_t inode) { return seen.count.inode < inode; });
    const bool known = before != last_.end() && before->count.inode == count.inode;
    // Counts only grow; a connection seen again under a reused inode counts from nothing.
    const auto grown = [&](std::uint64_t now_count, std::uint64_t then_count) {
      return known && now_count >= then_count ? now_count - then_count : now_count;
    };
    // Bytes waited for the far end at both looks: it took what it acknowledged in between
    // at its own pace.
    const bool paced = known && before->count.unacked != 0 && count.unacked != 0;
    const std::uint64_t acked_since = grown(count.bytes_acked, known ? before->count.bytes_acked : 0);
    const std::uint64_t acked = paced ? acked_since : 0;
    const std::uint64_t received = grown(count.bytes_received, known ? before->count.bytes_received : 0);
    if (acked != 0 || received != 0) far_end_ = count.far_end;
    if (known && received != 0) answered_again_ = true;
    const std::uint64_t taken = paced ? 0 : acked_since;
    moved.bytes += acked + received;
    moved.came += received;
    moved.taken += taken;
    moved.received = moved.received || received != 0;
    // restic sends more after the far end's answer only once the far end has read what
    // came before: what was on its way is taken for read, and what is taken now is on its
    // way in its place.
    const bool answered = known && (received != 0 || before->answered);
    const std::uint64_t had = known ? before->unconfirmed : 0;
    const std::uint64_t unconfirmed = taken != 0 && answered ? taken : had + taken;
    // A connection that has ended holds what it held when it ended, and waits for nothing;
    // one closed for good passes nothing on any more.
    if (count.state == TCP_ESTABLISHED || count.state == TCP_CLOSE_WAIT) {
      moved.waiting = moved.waiting || count.unacked != 0;
      moved.unread = moved.unread || count.unread != 0;
    }
    if (count.state != TCP_CLOSE) moved.unconfirmed += unconfirmed;
    moved.held = moved.held || count.state == TCP_ESTABLISHED;
    followed.push_back(Followed{count, unconfirmed, answered && taken == 0});
  }
  if (!far_end_ && !now->empty()) far_end_ = now->back().far_end;
  last_ = std::move(followed);
  return moved;
}

void ConnectionTraffic::rebase() {
  auto now = look();
  if (!now) return;
  if (!far_end_ && !now->empty()) far_end_ = now->back().far_end;
  std::vector<Followed> followed;
  followed.reserve(now->size());
  for (const auto& count : *now) {
    const auto before =
        std::lower_bound(last_.begin(), last_.end(), count.inode,
                         [](const Followed& seen, std::uint64_t inode) { return seen.count.inode < inode; });
    const bool known = before != last_.end() && before->count.inode == count.inode;
    followed.push_back(known ? Followed{count, before->unconfirmed, before->answered} : Followed{count});
  }
  last_ = std::move(followed);
}

}  // namespace vantrel::supervisor::restic
