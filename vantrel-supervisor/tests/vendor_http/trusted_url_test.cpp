#include "supervisor/vendor_http/trusted_url.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::supervisor {
namespace {

TEST(IsTrustedHttpsUrl, TrustsHttpsAddressesOfTheListedHostsAndTheirSubdomains) {
  const std::vector<std::string> hosts{"maven.fabricmc.net", " Example.COM ", "fixture.test:8443", ""};
  struct Case {
    std::string_view address;
    bool trusted;
  };
  const Case cases[] = {
      {"https://maven.fabricmc.net/net/fabricmc/fabric-installer/1.0.1/fabric-installer-1.0.1.jar", true},
      {"HTTPS://MAVEN.FABRICMC.NET/x.jar", true},
      {"https://cdn.example.com?x", true},
      {"https://example.com#frag", true},
      {"https://maven.fabricmc.net.evil.test/x.jar", false},
      {"https://evilmaven.fabricmc.net/x.jar", false},
      {"http://maven.fabricmc.net/x.jar", false},
      {"https://user@maven.fabricmc.net/x.jar", false},
      {"https://maven.fabricmc.net\\@evil.test/x.jar", false},
      {"https:///x.jar", false},
      {"https://", false},
      // A port only with an entry that names the same port.
      {"https://maven.fabricmc.net:443/x.jar", false},
      {"https://fixture.test:8443/x.jar", true},
      {"https://FIXTURE.test:8443", true},
      {"https://fixture.test:8444/x.jar", false},
      {"https://a.fixture.test:8443/x.jar", false},
      {"https://fixture.test:/x.jar", false},
      {"https://fixture.test:84a3/x.jar", false},
      {"https://:8443/x.jar", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_trusted_https_url(c.address, hosts), c.trusted) << c.address;
}

}  // namespace
}  // namespace vantrel::supervisor
