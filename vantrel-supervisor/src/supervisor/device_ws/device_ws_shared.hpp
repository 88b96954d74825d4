// The running device WebSocket server's shared state: every task of the server holds a
// share of it, and it goes when the last one lets go (which may be after the server was
// stopped).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "supervisor/device_ws/device_socket_config.hpp"
#include "supervisor/device_ws/signing_keys.hpp"
#include "supervisor/device_ws/subject_sessions.hpp"
#include "supervisor/device_ws/waiting_places.hpp"
#include "supervisor/http/client.hpp"

namespace vantrel::supervisor::device_ws {

// The one HTTP client of a server, for its signing keys and membership checks.
struct DeviceHttpClient {
  std::shared_ptr<http::Client> client;  // null when none could be built
  // The whole-request limit every request is sent with; none when the client had to be
  // built with default settings.
  std::optional<std::chrono::milliseconds> request_limit;
};

// A client whose requests are limited to 15 s; failing that, one with default settings.
[[nodiscard]] DeviceHttpClient new_http_client();

// Connections between admission and authentication, over both listeners together.
inline constexpr std::size_t waiting_to_authenticate_limit = 128;
// Of those, the connections that one source named by a PROXY header may hold.
inline constexpr std::size_t waiting_per_source_limit = 16;
// Public connections between their accept and the end of their TLS handshake.
inline constexpr std::size_t tls_handshake_limit = 256;

struct DeviceWsShared {
  explicit DeviceWsShared(DeviceSocketConfig config);

  const DeviceSocketConfig config;
  const std::chrono::milliseconds key_refetch_interval;  // from the timings at start
  const DeviceHttpClient http_client;
  // Shared with blocking jobs, which may outlive the server.
  const std::shared_ptr<SigningKeyCache> signing_keys = std::make_shared<SigningKeyCache>();
  // Accepted connections that have not authenticated yet, over both listeners.
  const std::shared_ptr<WaitingPlaces> waiting_to_authenticate =
      std::make_shared<WaitingPlaces>(waiting_to_authenticate_limit, waiting_per_source_limit);
  // Public connections still in their PROXY header or TLS handshake.
  const std::shared_ptr<WaitingPlaces> tls_handshakes = std::make_shared<WaitingPlaces>(tls_handshake_limit, 0);
  const std::shared_ptr<SubjectSessions> subject_sessions =
      std::make_shared<SubjectSessions>(sessions_per_subject_limit);
};

}  // namespace vantrel::supervisor::device_ws
