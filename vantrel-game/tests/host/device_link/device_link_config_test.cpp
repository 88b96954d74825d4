#include "game/host/device_link/device_link_config.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

const Value full_request{{"cmd", "device-link"},
                         {"jwksUrl", "https://svc/jwks"},
                         {"storageDir", "/s"},
                         {"wireproxyPath", "/bin/wp"},
                         {"confPath", "/c.conf"},
                         {"acmeStaging", true},
                         {"logPaths", Value::array({"/a.log", 5, "/b.log"})},
                         {"rendererLogPath", ""}};

TEST(DeviceLinkConfig, TheRequestNeedsItsFourTextsAndTakesTheRestAsGiven) {
  const auto config = read_device_socket_config(full_request);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->conf_path, "/c.conf");
  EXPECT_TRUE(config->acme_staging);
  EXPECT_EQ(config->log_paths, (std::vector<std::string>{"/a.log", "/b.log"}));
  EXPECT_EQ(config->renderer_log_path, std::nullopt);

  struct Case {
    std::string key;
    Value value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"confPath", nullptr, false}, {"confPath", "", false},      {"jwksUrl", 7, false},
      {"storageDir", " ", true},    {"acmeStaging", "yes", true}, {"wireproxyPath", Value::array(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    Value request = full_request;
    if (c.value.is_null()) {
      request.erase(c.key);
    } else {
      request[c.key] = c.value;
    }
    const auto read = read_device_socket_config(request);
    EXPECT_EQ(read.has_value(), c.valid);
    if (read && c.key == "acmeStaging") {
      EXPECT_FALSE(read->acme_staging);
    }
  }
}

TEST(DeviceLinkConfig, PollAnswersYieldTheTunnelParametersOnlyWhenComplete) {
  const Value native{
      {"client_privkey", " priv "}, {"gateway_pubkey", "peer"}, {"link_address", "gw:51820"}, {"allowed_ips", 3}};
  const auto config =
      read_native_config(Value{{"native_config", native}, {"fqdn", "d.example"}, {"ws_tls", "gateway"}});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->keys.private_key, "priv");
  EXPECT_EQ(config->keys.allowed_ips, std::nullopt);
  EXPECT_EQ(config->fqdn, "d.example");
  EXPECT_FALSE(config->device_tls);
  EXPECT_FALSE(config->version_2);

  struct Case {
    std::string name;
    Value answer;
    bool yields;
    bool device_tls;
    bool version_2;
  };
  Value blank_key = native;
  blank_key["client_privkey"] = "";
  Value with_address = native;
  with_address["address"] = "10.0.0.5/24";
  const std::vector<Case> cases = {
      {"no native config", Value{{"fqdn", "x"}}, false, false, false},
      {"null native config", Value{{"native_config", nullptr}}, false, false, false},
      {"empty private key", Value{{"native_config", blank_key}}, false, false, false},
      {"ws_tls absent", Value{{"native_config", native}}, true, true, false},
      {"ws_tls in capitals", Value{{"native_config", native}, {"ws_tls", "GATEWAY"}}, true, true, false},
      {"version 2", Value{{"native_config", native}, {"gateway_version", 2}}, true, true, true},
      {"address present", Value{{"native_config", with_address}, {"ws_tls", "gateway"}}, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_native_config(c.answer);
    ASSERT_EQ(read.has_value(), c.yields);
    if (!read) continue;
    EXPECT_EQ(read->device_tls, c.device_tls);
    EXPECT_EQ(read->version_2, c.version_2);
  }
}

TEST(DeviceLinkConfig, TheTunnelForwardsOnePortInGatewayModeAndUpToTwoWithDeviceTls) {
  NativeConfig native;
  native.keys = core::tunnel::TunnelSpec{"priv", "peer", "gw:51820", std::nullopt, std::nullopt, {{1, 2, true}}};
  const auto keys = clone_tunnel_keys(native);
  EXPECT_TRUE(keys.forwarded_ports.empty());
  const std::string gateway = core::tunnel::write_wireproxy_config(gateway_port_list(keys, 41234));
  EXPECT_NE(gateway.find("ListenPort = 4000\n"), std::string::npos) << gateway;
  EXPECT_NE(gateway.find("Target = 127.0.0.1:41234\n"), std::string::npos) << gateway;
  auto sections = [](const std::string &text) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("[TCPServerTunnel]", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  EXPECT_EQ(sections(gateway), 1u);
  const auto both = device_port_list(keys, 443, true, 8081);
  EXPECT_EQ(both.forwarded_ports, (std::vector<core::tunnel::ForwardedPort>{{8443, 443, false}, {8080, 8081, false}}));
  EXPECT_EQ(device_port_list(keys, 443, false, 8081).forwarded_ports,
            (std::vector<core::tunnel::ForwardedPort>{{8443, 443, false}}));
  EXPECT_EQ(gateway_link_json().dump(), R"({"ws_tls":"gateway"})");
}

TEST(DeviceLinkConfig, RetryAndPollPeriodsComeFromTheEnvironmentWhenTheyAreNumbers) {
  std::optional<test::ScopedEnv> retry(std::in_place, "VANTREL_HOST_LINK_RETRY_MS", std::nullopt);
  std::optional<test::ScopedEnv> poll(std::in_place, "VANTREL_HOST_LINK_POLL_MS", std::nullopt);
  const std::vector<std::chrono::milliseconds> defaults = {30s, 60s, 120s, 300s, 300s};
  for (std::uint64_t attempt = 0; attempt < defaults.size(); ++attempt) {
    EXPECT_EQ(host_link_retry_ms(attempt), defaults[attempt]);
  }
  EXPECT_EQ(host_link_poll_interval(), 3000ms);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {{"1500", 1500},
                                   {"+250", 250},
                                   {"0", 0},
                                   {"-5", std::nullopt},
                                   {"abc", std::nullopt},
                                   {"", std::nullopt},
                                   {"+", std::nullopt},
                                   {"18446744073709551616", std::nullopt},
                                   {" 5", std::nullopt}};
  for (const Case &c : cases) EXPECT_EQ(read_link_milliseconds(c.text), c.value) << c.text;
  retry.emplace("VANTREL_HOST_LINK_RETRY_MS", "1500");
  poll.emplace("VANTREL_HOST_LINK_POLL_MS", "letters");
  EXPECT_EQ(host_link_retry_ms(3), 1500ms);
  EXPECT_EQ(host_link_poll_interval(), 3000ms);
}

TEST(DeviceLinkConfig, EventsCarryNullsForWhatTheLinkDoesNotHave) {
  EXPECT_EQ(device_link_event(4100, std::nullopt, true, std::nullopt).dump(),
            R"({"event":"device-link","fqdn":null,"gatewayTls":true,"port":4100,"wsUrl":null})");
  EXPECT_EQ(report_device_link_failed("m", 30000ms).dump(),
            R"({"event":"device-link-failed","message":"m","retryInMs":30000})");
  EXPECT_EQ(report_device_link_failed("m", std::nullopt).dump(), R"({"event":"device-link-failed","message":"m"})");
}

}  // namespace
}  // namespace vantrel::game::host
