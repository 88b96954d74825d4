#include "core/engine/sign_in_marker.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::engine {
namespace {

TEST(MarkerHostName, PlainDottedHostsOnly) {
  struct Case {
    std::string marker;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"accounts.example.com/device", "accounts.example.com"},
      {"Accounts.EXAMPLE.com/Device?x", "accounts.example.com"},
      {"  oauth.example.org  ", "oauth.example.org"},
      {"my-host.example.com", "my-host.example.com"},
      {"", std::nullopt},
      {"/example.com", std::nullopt},
      {"localhost/x", std::nullopt},
      {"a..b.com", std::nullopt},
      {"-a.com", std::nullopt},
      {"a.com-", std::nullopt},
      {".a.com", std::nullopt},
      {"a.com.", std::nullopt},
      {"a_b.com", std::nullopt},
      {"a b.com", std::nullopt},
      {"a.com:443/x", std::nullopt},
      {"bücher.de", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_host_name(c.marker), c.host) << c.marker;
}

}  // namespace
}  // namespace vantrel::core::engine
