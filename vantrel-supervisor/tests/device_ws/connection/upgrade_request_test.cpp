#include "supervisor/device_ws/connection/upgrade_request.hpp"

#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

namespace vantrel::supervisor::device_ws {
namespace {

using boost::beast::websocket::error;

TEST(UpgradeRequest, RefusesByTheWebSocketLayersOwnRules) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string rest =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    boost::beast::error_code expected;
  };
  const std::vector<Case> cases = {
      {"good, any path", "GET /any/path?x=1 HTTP/1.1\r\nHost: a\r\n" + rest, {}},
      {"good, with bytes after the head", "GET / HTTP/1.1\r\nHost: a\r\n" + rest + "\x81\x80", {}},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\n" + rest, error::bad_http_version},
      {"POST", "POST / HTTP/1.1\r\nHost: a\r\n" + rest, error::bad_method},
      {"no Host", "GET / HTTP/1.1\r\n" + rest, error::no_host},
      {"no Connection",
       "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       error::no_connection},
      {"Connection without upgrade",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nUpgrade: "
       "websocket\r\n" +
           key + "Sec-WebSocket-Version: 13\r\n\r\n",
       error::no_connection_upgrade},
      {"no Upgrade", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       error::no_upgrade},
      {"Upgrade to something else",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       error::no_upgrade_websocket},
      {"no key",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
       error::no_sec_key},
      {"key too long",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\nSec-WebSocket-Key: " +
           std::string(25, 'A') + "\r\nSec-WebSocket-Version: 13\r\n\r\n",
       error::bad_sec_key},
      {"no version",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\n" +
           key + "\r\n",
       error::no_sec_version},
      {"version 12",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\n" +
           key + "Sec-WebSocket-Version: 12\r\n\r\n",
       error::bad_sec_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_upgrade_request(c.request), c.expected) << check_upgrade_request(c.request).message();
  }
  EXPECT_TRUE(check_upgrade_request("not http at all\r\n\r\n"));
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
