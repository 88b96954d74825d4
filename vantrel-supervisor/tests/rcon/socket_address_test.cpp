#include "supervisor/rcon/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace vantrel::supervisor {
namespace {

TEST(SocketAddress, AcceptsOnlyLiteralAddressesWithPorts) {
  struct Case {
    std::string_view text;
    int family;  // 0: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:25575", AF_INET, 25575},
      {"0.0.0.0:0", AF_INET, 0},
      {"192.168.1.20:65535", AF_INET, 65535},
      {"[::1]:28016", AF_INET6, 28016},
      {"[::ffff:127.0.0.1]:1", AF_INET6, 1},
      {"localhost:25575", 0, 0},
      {"example.com:25575", 0, 0},
      {"127.0.0.1", 0, 0},
      {"127.0.0.1:", 0, 0},
      {"127.0.0.1:65536", 0, 0},
      {"127.0.0.1:-1", 0, 0},
      {"127.0.0.1:+5", 0, 0},
      {"127.0.0.1: 5", 0, 0},
      {"127.1:80", 0, 0},
      {"::1:80", 0, 0},
      {"[::1]", 0, 0},
      {"[127.0.0.1]:80", 0, 0},
      {"[fe80::1%eth0]:80", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parse_socket_address(c.text);
    if (c.family == 0) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->storage.ss_family, c.family);
    const auto* port = c.family == AF_INET ? &reinterpret_cast<const sockaddr_in*>(address->get())->sin_port
                                           : &reinterpret_cast<const sockaddr_in6*>(address->get())->sin6_port;
    EXPECT_EQ(ntohs(*port), c.port);
  }
}

}  // namespace
}  // namespace vantrel::supervisor
