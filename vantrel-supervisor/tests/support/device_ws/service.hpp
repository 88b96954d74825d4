// The web service that a device WebSocket server under test asks: the keys of the tokens
// its browsers sign in with, the servers that every user administers, and this device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "supervisor/device_ws/console/backend.hpp"
#include "supervisor/device_ws/device_socket_config.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"

namespace vantrel::test {

class DeviceWsService {
 public:
  DeviceWsService(std::string server_id, std::string device_id);
  // The same with several servers, each administered by every user.
  DeviceWsService(const std::vector<std::string>& server_ids, std::string device_id);
  DeviceWsService(const DeviceWsService&) = delete;
  DeviceWsService& operator=(const DeviceWsService&) = delete;

  // The configuration of a device server that asks this service, behind the gateway's TLS,
  // with chat relayed, following the consoles of `console_backend`.
  [[nodiscard]] supervisor::device_ws::DeviceSocketConfig config(
      std::shared_ptr<supervisor::device_ws::ConsoleBackend> console_backend) const;

  JwtIssuer issuer{"k1"};
  HttpFixture http;

 private:
  std::string device_id_;
};

}  // namespace vantrel::test
