#include "core/device_ws/proxy_protocol.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::core::device_ws {
namespace {

using D = ProxyHeaderDecision;

TEST(ProxyProtocol, ClassifiesTheBytesReadSoFar) {
  const std::string v4 = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n";
  // A line whose CR LF ends exactly at byte 108, and one a byte longer.
  const std::string longest = "PROXY " + std::string(100, 'x') + "\r\n";
  const std::string too_long = "PROXY " + std::string(102, 'x');
  struct Case {
    std::string bytes;
    D decision;
    std::size_t consumed = 0;
  };
  const std::vector<Case> cases = {
      {"", D::need_more},
      {"P", D::need_more},
      {"PROXY", D::need_more},
      {std::string(1, '\x16'), D::not_a_header},  // a TLS record at once
      {"\r\n\r\n\0\r\nQUIT\n", D::not_a_header},  // a version 2 signature
      {"PROXYX", D::not_a_header},
      {"PROX ", D::not_a_header},
      {"PROXY ", D::need_more},
      {"PROXY TCP4 1.2.3.4", D::need_more},
      {v4, D::header, v4.size()},
      {"PROXY UNKNOWN\r\n", D::header, 15},
      {"PROXY \r\n", D::header, 8},
      {"PROXY anything at all\r", D::need_more},
      {longest, D::header, 108},
      {std::string(longest, 0, 107), D::need_more},
      {too_long, D::too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto judged = classify_proxy_header(c.bytes);
    EXPECT_EQ(judged.decision, c.decision);
    if (c.decision == D::header) {
      EXPECT_EQ(judged.consumed, c.consumed);
      EXPECT_EQ(judged.line_length, c.consumed - 2);
    }
  }
  EXPECT_EQ(longest.size(), 108u);
  EXPECT_EQ(too_long.size(), 108u);
}

TEST(ProxyProtocol, TheSourceOfATcpLineIsItsAddressInCanonicalForm) {
  struct Case {
    std::string line;
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {"PROXY TCP4 203.0.113.7 10.0.0.1 51234 8443", "203.0.113.7"},
      {"PROXY TCP6 2001:DB8:0:0::7 2001:db8::1 51234 8443", "2001:db8::7"},
      {"PROXY TCP4 2001:db8::7 10.0.0.1 1 2", std::nullopt},  // not an IPv4 address
      {"PROXY TCP6 203.0.113.7 10.0.0.1 1 2", std::nullopt},
      {"PROXY TCP4 203.0.113.300 10.0.0.1 1 2", std::nullopt},
      {"PROXY UNKNOWN", std::nullopt},
      {"PROXY UNKNOWN 203.0.113.7 10.0.0.1 1 2", std::nullopt},
      {"PROXY TCP4 203.0.113.7 10.0.0.1 1", std::nullopt},
      {"PROXY TCP4  203.0.113.7 10.0.0.1 1 2", std::nullopt},  // fields apart by one space only
      {"PROXY TCP4 203.0.113.7 10.0.0.1 1 2 extra", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(proxy_header_source(c.line), c.source);
  }
}

}  // namespace
}  // namespace vantrel::core::device_ws
