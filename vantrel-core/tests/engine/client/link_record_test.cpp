#include "core/engine/client/link_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::client {
namespace {

using descriptor::Port;
using descriptor::PortProto;

json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

TEST(ReadLinkForwardPorts, FindsTheHost) {
  struct Case {
    std::string_view link;
    std::optional<std::string> host;
  };
  const std::string long_host(253, 'a');
  const std::vector<Case> cases = {
      {R"({"domain":{"uri":"play"},"fqdn":"other"})", "play"},
      {R"({"domain":{"uri":""},"fqdn":"other"})", "other"},
      {R"({"domain":"play","fqdn":"other"})", "other"},
      {R"({"fqdn":"play.lan:25565"})", "play.lan"},
      {R"({"fqdn":"play.lan:"})", std::nullopt},
      {R"({"fqdn":":25565"})", std::nullopt},
      {R"({"fqdn":"a:b"})", std::nullopt},
      {R"({"fqdn":"a:1:2"})", std::nullopt},
      {R"({"domain":{"uri":"bad host"},"fqdn":"other"})", std::nullopt},  // no fall back to fqdn
      {R"({"fqdn":"a_b"})", std::nullopt},
      {R"({"fqdn":"pläy"})", std::nullopt},
      {R"({"fqdn":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["play"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto record = read_link_forward_ports({}, parsed(c.link));
    EXPECT_EQ(record ? std::optional(record->host) : std::nullopt, c.host) << c.link;
  }
  EXPECT_EQ(read_link_forward_ports({}, json::Value{{"fqdn", long_host}})->host, long_host);
  EXPECT_FALSE(read_link_forward_ports({}, json::Value{{"fqdn", long_host + "a"}}).has_value());
}

TEST(ReadLinkForwardPorts, TakesEachExposedPortsFirstMatchingForward) {
  const std::vector<Port> ports = {
      {.name = "game", .proto = PortProto::udp, .port = 2456, .expose = true, .service = "world"},
      {.name = "query", .proto = PortProto::tcp, .port = 27015, .expose = true, .service = "world"},
      {.name = "admin", .proto = PortProto::tcp, .port = 8212, .expose = false, .service = "world"},
      {.name = "plain", .proto = PortProto::tcp, .port = 80, .expose = true, .service = std::nullopt},
      {.name = "web", .proto = PortProto::tcp, .port = 80, .expose = true, .service = "site"},
  };
  const json::Value link = parsed(R"({"fqdn":"play.example.net:1","forward_ports":{
      "world":["40123:2456/tcp", 7, "0:2456/udp", "+40124:2456/udp", "70000:2456/udp", "40124:2456/udp",
               "40125:2456/udp", "41000:27015/tcp", "41001:8212/tcp"],
      "site":"41002:80/tcp",
      "plain":["41003:80/tcp"]}})");
  auto record = read_link_forward_ports(ports, link);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->host, "play.example.net");
  EXPECT_EQ(record->ports, (std::map<std::string, std::uint16_t>{{"game", 40124}, {"query", 41000}}));

  auto without = read_link_forward_ports(ports, parsed(R"({"fqdn":"play"})"));
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->ports.empty());
}

}  // namespace
}  // namespace vantrel::core::client
