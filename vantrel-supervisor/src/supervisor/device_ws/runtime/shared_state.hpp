// The running device WebSocket server's shared state: every task of the server holds a
// share of it, and it goes when the last one lets go (which may be after the server was
// stopped).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "supervisor/device_ws/admission/caps.hpp"
#include "supervisor/device_ws/admission/subject_sessions.hpp"
#include "supervisor/device_ws/admission/waiting_places.hpp"
#include "supervisor/device_ws/console/history_snapshots.hpp"
#include "supervisor/device_ws/device_socket_config.hpp"
#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/runtime/session_count.hpp"
#include "supervisor/device_ws/sign_in/signing_keys.hpp"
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

struct DeviceWsShared {
  // With the admission caps in force now.
  explicit DeviceWsShared(DeviceSocketConfig config);
  // `gate`: the runtime the server's tasks run on, through which a place given back wakes
  // the connections waiting for one (none: they are woken at once).
  DeviceWsShared(DeviceSocketConfig config, const AdmissionCaps& caps, std::shared_ptr<RuntimeGate> gate = nullptr);

  const DeviceSocketConfig config;
  const std::chrono::milliseconds key_refetch_interval;  // from the timings at start
  const DeviceHttpClient http_client;
  // Shared with blocking jobs, which may outlive the server.
  const std::shared_ptr<SigningKeyCache> signing_keys = std::make_shared<SigningKeyCache>();
  // Accepted connections that have not authenticated yet, over both listeners.
  const std::shared_ptr<WaitingPlaces> waiting_to_authenticate;
  // Public connections still in their PROXY header or TLS handshake.
  const std::shared_ptr<WaitingPlaces> tls_handshakes;
  const std::shared_ptr<SubjectSessions> subject_sessions =
      std::make_shared<SubjectSessions>(sessions_per_subject_limit);
  // The consoles' histories as peers are shown them when they subscribe, one copy a console.
  const std::shared_ptr<ConsoleSnapshots> console_snapshots = std::make_shared<ConsoleSnapshots>();
  // The open sessions, whose memory is given back once many of them have ended.
  const std::shared_ptr<SessionCount> sessions;
};

}  // namespace vantrel::supervisor::device_ws
