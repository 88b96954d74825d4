#include "support/device_link_service.hpp"

#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/authority.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// Public port → local port of each TCP section of a tunnel config.
std::map<std::uint16_t, std::uint16_t> tunnel_targets_of(const std::string& text) {
  std::map<std::uint16_t, std::uint16_t> targets;
  std::istringstream lines(text);
  long listen = -1;  // none in this section yet
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      listen = -1;
    } else if (line.starts_with("ListenPort = ")) {
      listen = static_cast<long>(std::stoul(line.substr(13)));
    } else if (line.starts_with("Target = 127.0.0.1:") && listen >= 0) {
      targets[static_cast<std::uint16_t>(listen)] = static_cast<std::uint16_t>(std::stoul(line.substr(19)));
    }
  }
  return targets;
}

}  // namespace

DeviceLinkService::DeviceLinkService(const std::filesystem::path& folder) : store_(folder / "store") {
  service_.route("/api/device/D/link_up/", [this](const FixtureRequest& request) {
    if (request.method == "POST") return FixtureReply::text(200, R"({"task":"t1"})", "application/json");
    const Value provisioned{
        {"native_config", Value{{"client_privkey", "priv"}, {"gateway_pubkey", "peer"}, {"link_address", "gw:51820"}}},
        {"fqdn", "d1.example"},
        {"ws_url", "wss://d1.example/ws"},
        {"ws_tls", device_tls_ ? "device" : "gateway"}};
    return FixtureReply::text(200, provisioned.dump(), "application/json");
  });
  service_.route("/jwks", [this](const FixtureRequest&) {
    return FixtureReply::text(200, nlohmann::json{{"keys", {issuer_.jwk()}}}.dump(), "application/json");
  });
  // The browsers' user is an admin of the servers the tests start, on this device.
  service_.route("/api/server/", [](const FixtureRequest&) {
    nlohmann::json servers = nlohmann::json::array();
    for (const char* id : {"s1", "s2", "s3", "s4"}) servers.push_back({{"id", id}, {"current_user_role", "admin"}});
    return FixtureReply::text(200, servers.dump(), "application/json");
  });
  service_.route("/api/device/",
                 [](const FixtureRequest&) { return FixtureReply::text(200, R"([{"id":"D"}])", "application/json"); });
  write_store(store_, make_test_certificate("d1.example"), 86'400);
}

std::optional<std::uint16_t> DeviceLinkService::link(HostClient& app, const std::filesystem::path& host_folder) {
  const std::filesystem::path conf = host_folder / "tunnel.conf";
  if (!app.send(Value{{"cmd", "credentials"},
                      {"deviceId", "D"},
                      {"apiUrl", service_.url("")},
                      {"deviceToken", "device-token"},
                      {"userToken", "user-token"}}) ||
      !app.send(Value{{"cmd", "device-link"},
                      {"jwksUrl", service_.url("/jwks")},
                      {"storageDir", store_.string()},
                      {"wireproxyPath", test_program("fake_tunnel")},
                      {"confPath", conf.string()}}) ||
      !app.event_of("device-link")) {
    return std::nullopt;
  }
  const auto targets = tunnel_targets_of(read_file(conf));
  if (!device_tls_) {
    if (!targets.contains(4000)) return std::nullopt;
    return targets.at(4000);
  }
  if (!targets.contains(8443)) return std::nullopt;
  const std::uint16_t port = targets.at(8443);
  // The stored certificate is installed a moment after the device socket starts.
  const bool serving = eventually([&] {
    try {
      RawWsClient probe(port);
      return probe.start_tls(1s);
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!serving) return std::nullopt;
  return port;
}

std::optional<RawWsClient> DeviceLinkService::signed_in_browser(std::uint16_t port) {
  try {
    RawWsClient browser(port);
    if (device_tls_) {
      browser.send_bytes("PROXY TCP4 198.51.100.20 10.0.0.1 50000 8443\r\n");
      if (!browser.start_tls(long_wait)) return std::nullopt;
    }
    if (browser.upgrade(long_wait) != 101) return std::nullopt;
    browser.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer_.token("browser")}}.dump());
    const auto answer = browser.read_frame(long_wait);
    if (answer.outcome != FrameOutcome::frame || answer.frame.payload != R"({"type":"auth-ok"})") return std::nullopt;
    return browser;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DeviceLinkService::browser_signs_in(std::uint16_t port, std::chrono::milliseconds round_trip,
                                         std::chrono::milliseconds first_bytes) {
  try {
    RawWsClient browser(port);
    std::this_thread::sleep_for(first_bytes);
    if (device_tls_) {
      browser.send_bytes("PROXY TCP4 198.51.100.20 10.0.0.1 50000 8443\r\n");
      if (!browser.start_tls(long_wait)) return false;
    }
    if (browser.upgrade(long_wait) != 101) return false;
    // The answer to the upgrade reaches the browser, and its token the device, through the
    // gateway and the tunnel: the device waits for them, nothing here waits for the device.
    std::this_thread::sleep_for(round_trip);
    browser.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer_.token("browser")}}.dump());
    const auto answer = browser.read_frame(long_wait);
    return answer.outcome == FrameOutcome::frame && answer.frame.payload == R"({"type":"auth-ok"})";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vantrel::test
