// What a real host needs in a test to be linked as a device, and the browsers that then
// sign in: the product's web service (it provisions the link, with the device's own TLS or
// a gateway's, and serves the signing keys), a stored certificate for the device's own
// TLS, and the stand-in tunnel program, whose configuration names the ports the link opened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/host_client.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/raw_ws_client.hpp"

namespace vantrel::test {

class DeviceLinkService {
 public:
  // The device's certificate is stored under `folder`.
  explicit DeviceLinkService(const std::filesystem::path& folder);

  // What the links from now on are provisioned with: the device's own TLS (browsers come
  // behind the gateway's PROXY line), or a gateway's (they reach the plain port).
  void provision_device_tls(bool device_tls) { device_tls_ = device_tls; }

  // Links the device through `app`, a client of a host whose folder is `host_folder`; the
  // port browsers reach once the device serves it.
  [[nodiscard]] std::optional<std::uint16_t> link(HostClient& app, const std::filesystem::path& host_folder);

  // A browser upgrades and sends its token, which it sends `round_trip` after its upgrade
  // when it is far away, its first bytes coming `first_bytes` after its connection (as
  // through a gateway that connects first); true once it is answered "auth-ok".
  [[nodiscard]] bool browser_signs_in(std::uint16_t port, std::chrono::milliseconds round_trip = {},
                                      std::chrono::milliseconds first_bytes = {});
  // A browser signed in as a user who is an admin of every server; nothing when it was not
  // answered "auth-ok".
  [[nodiscard]] std::optional<RawWsClient> signed_in_browser(std::uint16_t port);

 private:
  std::filesystem::path store_;
  HttpFixture service_;
  JwtIssuer issuer_{"k1"};
  std::atomic<bool> device_tls_{true};
};

}  // namespace vantrel::test
