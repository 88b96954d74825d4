#include "core/net/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace vantrel::core::net {
namespace {

IpAddress address(const std::string& text) {
  Ipv4Address v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  Ipv6Address v6{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
  return v6;
}

TEST(LoopbackAddress, RecognisesTheLoopbackBlocks) {
  struct Case {
    std::string text;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.0", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"126.255.255.255", false},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.8.7", true},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
      {"::2", false},
      {"1::1", false},
      {"::fffe:127.0.0.1", false},
      {"::1:ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_address(address(c.text)), c.loopback) << c.text;
}

// The kernel routes all of 127/8 to the loopback device: a socket bound to 127.0.0.2
// reports that address back, and it is loopback.
TEST(LoopbackAddress, AgreesWithRealSocketsBoundToLoopback) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &sin.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  close(fd);
  Ipv4Address v4{};
  std::memcpy(v4.data(), &bound.sin_addr, 4);
  EXPECT_TRUE(is_loopback_address(v4));

  int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd6 < 0) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  if (bind(fd6, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0) {
    close(fd6);
    GTEST_SKIP() << "::1 is not configured here";
  }
  sockaddr_in6 bound6{};
  len = sizeof bound6;
  ASSERT_EQ(getsockname(fd6, reinterpret_cast<sockaddr*>(&bound6), &len), 0);
  close(fd6);
  Ipv6Address v6{};
  std::memcpy(v6.data(), &bound6.sin6_addr, 16);
  EXPECT_TRUE(is_loopback_address(v6));
}

}  // namespace
}  // namespace vantrel::core::net
