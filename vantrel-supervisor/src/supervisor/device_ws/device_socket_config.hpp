// What the host gives the device WebSocket server when it starts it, and what a start
// answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/reporting/app_error/report_records.hpp"
#include "supervisor/device_ws/console/backend.hpp"

namespace vantrel::supervisor::device_ws {

struct DeviceSocketConfig {
  std::string api_url;   // the product's web service
  std::string jwks_url;  // its signing-key set
  std::string device_id;
  std::optional<std::string> hostname;               // the device's name under its link, the certificate's only name
  std::optional<std::filesystem::path> storage_dir;  // the certificate store
  std::optional<core::reporting::Context> report_context;  // none: TLS problems are not filed
  std::shared_ptr<ConsoleBackend> console_backend;         // null: the embedded runtime's consoles
  std::optional<std::uint16_t> challenge_port;             // the HTTP-01 listener's port
  std::uint16_t port = 0;                                  // the local listener's; 0: the system picks
  bool proxy_header = false;                               // public connections may begin with a PROXY header
  bool acme_staging = false;                               // order from the certificate authority's staging directory
  bool gateway_tls = false;  // a gateway in front terminates TLS: no certificate is ordered
  bool relay_chat = false;   // console lines go out without the chat scrub
};

struct StartedPorts {
  std::uint16_t local_port = 0;
  std::uint16_t tls_port = 0;

  friend bool operator==(const StartedPorts&, const StartedPorts&) = default;
};

}  // namespace vantrel::supervisor::device_ws
