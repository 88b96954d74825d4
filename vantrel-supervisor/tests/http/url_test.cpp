#include "supervisor/http/url.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor::http {
namespace {

TEST(HttpUrl, OriginOfAnAbsoluteAddress) {
  struct Case {
    std::string address;
    std::optional<Origin> origin;
  };
  const std::vector<Case> cases{
      {"https://Files.Example.TEST/a/b?c", Origin{"https", "files.example.test", 443}},
      {"HTTP://host:8080", Origin{"http", "host", 8080}},
      {"https://user:secret@host:9/", Origin{"https", "host", 9}},
      {"http://[::1]:81/x", Origin{"http", "[::1]", 81}},
      {"host/path", std::nullopt},
      {"/path", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
}

TEST(HttpUrl, ResolvesARedirectAgainstTheAddressThatAnswered) {
  const std::string base = "https://files.example.test:8443/a/b/c?q=1";
  EXPECT_EQ(resolve_reference(base, "/x/y"), "https://files.example.test:8443/x/y");
  EXPECT_EQ(resolve_reference(base, "d"), "https://files.example.test:8443/a/b/d");
  EXPECT_EQ(resolve_reference(base, "../d?e=2"), "https://files.example.test:8443/a/d?e=2");
  EXPECT_EQ(resolve_reference(base, "//mirror.example.test/z"), "https://mirror.example.test/z");
  EXPECT_EQ(resolve_reference(base, "http://other.example.test/z"), "http://other.example.test/z");
}

TEST(HttpUrl, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.200.3.4", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "::2", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace vantrel::supervisor::http
