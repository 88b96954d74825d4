#include "game/runner/network/socket_diag.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/runner/network/socket_tables.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {
namespace {

using core::net::Ipv4Address;
using core::net::Ipv6Address;
using supervisor::unique_fd;

constexpr Ipv4Address local4{127, 0, 0, 1};
constexpr Ipv6Address local6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Ipv6Address any6{};
constexpr Ipv6Address mapped_local4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

bool has_ipv6() { return std::filesystem::exists("/proc/net/tcp6"); }

// A TCP socket bound to `address` at a free port; listening unless told otherwise. An IPv6
// socket takes IPv4 too unless `v6_only`.
unique_fd tcp_socket(const std::string& address, bool listening = true, bool v6_only = false) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  }
  unique_fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd) << address << ": " << std::strerror(errno);
  if (storage.ss_family == AF_INET6) {
    const int flag = v6_only ? 1 : 0;
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag), 0);
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << address << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0) << address;
  }
  return fd;
}

std::uint16_t port_of(const unique_fd& fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length), 0);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// The inode text that this process's descriptor link shows for `fd`.
std::string inode_of(const unique_fd& fd) {
  char target[64];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  EXPECT_GT(length, 0);
  std::string text(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
  EXPECT_TRUE(text.starts_with("socket:[") && text.ends_with("]")) << text;
  return text.substr(8, text.size() - 9);
}

std::vector<ListenerEndpoint> sorted(std::vector<ListenerEndpoint> endpoints) {
  std::sort(endpoints.begin(), endpoints.end());
  return endpoints;
}

TEST(SocketDiag, ReportsListenersWithTheInodesAndEndpointsOfTheProcTables) {
  struct Case {
    std::string address;
    bool v6_only;
    core::net::IpAddress expected;
  };
  std::vector<Case> cases{{"127.0.0.1", false, local4}};
  if (has_ipv6()) {
    cases.push_back({"::1", true, local6});
    cases.push_back({"::", false, any6});
    cases.push_back({"::ffff:127.0.0.1", false, mapped_local4});
  }
  std::vector<unique_fd> sockets;
  std::vector<std::string> inodes;
  std::vector<ListenerEndpoint> expected;
  for (const auto& c : cases) {
    sockets.push_back(tcp_socket(c.address, true, c.v6_only));
    inodes.push_back(inode_of(sockets.back()));
    expected.push_back(ListenerEndpoint{ListenerProtocol::tcp, port_of(sockets.back()), c.expected});
  }

  auto listeners = tcp_listeners_through_sock_diag();
  ASSERT_TRUE(listeners.has_value()) << std::strerror(listeners.error());
  EXPECT_TRUE(std::is_sorted(listeners->begin(), listeners->end(),
                             [](const TcpListener& a, const TcpListener& b) { return a.inode < b.inode; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(listeners_with_inodes(*listeners, {inodes[i]}), std::vector{expected[i]}) << cases[i].address;
  }
  EXPECT_EQ(listeners_with_inodes(*listeners, inodes), expected);

  // The tables under /proc/net, read after the query, say the same of these sockets.
  std::vector<ListenerEndpoint> in_tables;
  for (SocketTable table : {SocketTable::tcp, SocketTable::tcp6}) {
    auto text = read_socket_table("/proc/net", table);
    ASSERT_TRUE(text.has_value());
    auto found = listeners_in_table(*text, table, inodes);
    in_tables.insert(in_tables.end(), found.begin(), found.end());
  }
  EXPECT_EQ(sorted(in_tables), sorted(expected));
}

TEST(SocketDiag, ConnectedBoundAndClosedSocketsAreNotListeners) {
  std::vector<std::string> addresses{"127.0.0.1"};
  if (has_ipv6()) addresses.emplace_back("::1");
  for (const auto& address : addresses) {
    unique_fd listener = tcp_socket(address);
    const std::string listener_inode = inode_of(listener);
    // A connection to it, both of its ends.
    unique_fd client = tcp_socket(address, false);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&peer), length), 0) << std::strerror(errno);
    unique_fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    unique_fd bound_only = tcp_socket(address, false);
    unique_fd closed = tcp_socket(address);
    const std::string closed_inode = inode_of(closed);
    closed.reset();

    auto listeners = tcp_listeners_through_sock_diag();
    ASSERT_TRUE(listeners.has_value()) << std::strerror(listeners.error());
    EXPECT_EQ(listeners_with_inodes(*listeners, {listener_inode}).size(), 1u) << address;
    for (const std::string& inode : {inode_of(client), inode_of(accepted), inode_of(bound_only), closed_inode}) {
      EXPECT_TRUE(listeners_with_inodes(*listeners, {inode}).empty()) << address << " inode " << inode;
    }
  }
}

TEST(SocketDiag, InodeTextsMatchWhole) {
  const std::vector<TcpListener> listeners{
      {123, {ListenerProtocol::tcp, 80, local4}},
      {4567, {ListenerProtocol::tcp, 81, local6}},
  };
  EXPECT_EQ(listeners_with_inodes(listeners, {"4567", "0123", "123 ", "+123", "12", "", "1230", "123"}),
            (std::vector<ListenerEndpoint>{listeners[1].endpoint, listeners[0].endpoint}));
}

// One netlink message of `type` with `payload`, as the kernel frames it.
std::vector<std::byte> message(std::uint16_t type, std::uint32_t sequence, const void* payload, std::size_t size) {
  std::vector<std::byte> bytes(NLMSG_SPACE(size));
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = sequence;
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
  return bytes;
}

std::vector<std::byte> listener_message(std::uint32_t sequence, std::uint32_t inode, std::uint16_t port) {
  inet_diag_msg diag{};
  diag.idiag_family = AF_INET;
  diag.idiag_state = 10;  // TCP_LISTEN
  diag.id.idiag_sport = htons(port);
  diag.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  diag.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, sequence, &diag, sizeof diag);
}

std::vector<std::byte> joined(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

TEST(SocketDiag, AnswersThatAreRefusedCutShortOrTooLongFail) {
  const int done = 0;
  const int refused = -EACCES;
  nlmsgerr error{};
  error.error = -EPERM;
  const auto one = listener_message(7, 42, 8080);
  struct Case {
    const char* what;
    std::vector<std::byte> datagram;
    std::expected<bool, int> outcome;
    std::size_t listeners;
  };
  const std::vector<Case> cases{
      {"two listeners and the end", joined({one, listener_message(7, 43, 1), message(NLMSG_DONE, 7, &done, 4)}), true,
       2},
      {"a listener, more to come", one, false, 1},
      {"an error answer", message(NLMSG_ERROR, 7, &error, sizeof error), std::unexpected(EPERM), 0},
      {"a dump ended by an error", joined({one, message(NLMSG_DONE, 7, &refused, 4)}), std::unexpected(EACCES), 1},
      {"a listener cut short", std::vector<std::byte>(one.begin(), one.end() - 8), std::unexpected(EBADMSG), 0},
      {"a listener message too short for its record", message(SOCK_DIAG_BY_FAMILY, 7, &done, 4),
       std::unexpected(EBADMSG), 0},
      {"a header cut short", std::vector<std::byte>(one.begin(), one.begin() + 10), std::unexpected(EBADMSG), 0},
      {"an answer to another request", listener_message(8, 42, 8080), std::unexpected(EBADMSG), 0},
  };
  for (const auto& c : cases) {
    std::vector<TcpListener> listeners;
    EXPECT_EQ(take_sock_diag_datagram(c.datagram, 7, listeners), c.outcome) << c.what;
    EXPECT_EQ(listeners.size(), c.listeners) << c.what;
  }
  std::vector<TcpListener> listeners;
  ASSERT_EQ(take_sock_diag_datagram(one, 7, listeners), false);
  EXPECT_EQ(listeners, (std::vector<TcpListener>{{42, {ListenerProtocol::tcp, 8080, local4}}}));

  // One listener past the limit fails instead of growing the list.
  std::vector<TcpListener> full(tcp_listener_limit);
  EXPECT_EQ(take_sock_diag_datagram(one, 7, full), std::unexpected(EOVERFLOW));
  EXPECT_EQ(full.size(), tcp_listener_limit);
}

}  // namespace
}  // namespace vantrel::game::runner
