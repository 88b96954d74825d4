#include "core/engine/client/link_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::client {
namespace {

using descriptor::Port;
using descriptor::PortProto;

json::Value link_with(std::string_view text) { return json::Value::parse(text); }

TEST(LinkRecord, HostFromDomainOrFqdn) {
  struct Case {
    std::string link;
    std::optional<std::string> host;
  };
  const std::string long_host(253, 'a');
  const std::string too_long(254, 'a');
  const std::vector<Case> cases = {
      {R"({"domain":{"uri":"play"},"fqdn":"other"})", "play"},
      {R"({"domain":{"uri":""},"fqdn":"other"})", "other"},
      {R"({"domain":"play","fqdn":"other"})", "other"},
      {R"({"fqdn":"play.lan:25565"})", "play.lan"},
      {R"({"fqdn":"play.lan:"})", std::nullopt},
      {R"({"fqdn":":25565"})", std::nullopt},
      {R"({"fqdn":"a:b"})", std::nullopt},
      {R"({"fqdn":"my_host"})", std::nullopt},
      {R"({"fqdn":"my host"})", std::nullopt},
      {"{\"fqdn\":\"h\xC3\xA9st\"}", std::nullopt},
      {R"({"domain":{"uri":"bad host"},"fqdn":"good"})", std::nullopt},
      {fmt::format(R"({{"fqdn":"{}"}})", long_host), long_host},
      {fmt::format(R"({{"fqdn":"{}"}})", too_long), std::nullopt},
      {R"({"fqdn":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["play"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = read_link_forward_ports({}, link_with(c.link));
    EXPECT_EQ(record ? std::optional<std::string>(record->host) : std::nullopt, c.host) << c.link;
    if (record) {
      EXPECT_TRUE(record->forward_ports.empty());
    }
  }
}

TEST(LinkRecord, PublicPortOfEachExposedPortByService) {
  const std::vector<Port> ports = {
      {"game", PortProto::udp, 2456, true, "world"},    {"query", PortProto::tcp, 2457, true, "world"},
      {"hidden", PortProto::udp, 2458, false, "world"}, {"loose", PortProto::udp, 2459, true, std::nullopt},
      {"rcon", PortProto::tcp, 25575, true, "admin"},   {"skips", PortProto::udp, 3000, true, "bad"},
  };
  const auto record = read_link_forward_ports(ports, link_with(R"({
    "fqdn": "play.example.net:443",
    "forward_ports": {
      "world": ["40123:2456/tcp", 7, "40124:2456/udp", "40125:2457/tcp", "40126:2458/udp", "40127:2459/udp"],
      "admin": "40128:25575/tcp",
      "bad": ["0:3000/udp", "+40124:3000/udp", "70000:3000/udp", "40129", " 40130:3000/udp", "40131:3000/udp"]
    }
  })"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host, "play.example.net");
  const std::map<std::string, std::uint16_t> expected = {{"game", 40124}, {"query", 40125}, {"skips", 40131}};
  EXPECT_EQ(record->forward_ports, expected);

  const auto no_ports = read_link_forward_ports(ports, link_with(R"({"fqdn":"h"})"));
  ASSERT_TRUE(no_ports);
  EXPECT_TRUE(no_ports->forward_ports.empty());
}

}  // namespace
}  // namespace vantrel::core::client
