// How many connections the device WebSocket server lets wait on their peer at once: to
// finish the TLS handshake on the public listener, and to authenticate on either
// listener. Each waiting connection holds a descriptor of the host's, so a host whose
// limit of open files cannot cover the defaults beside its own clients and workers sets
// smaller caps before it starts the server.
#pragma once

#include <cstddef>

namespace vantrel::supervisor::device_ws {

// Connections between admission and authentication, over both listeners together.
inline constexpr std::size_t waiting_to_authenticate_limit = 128;
// Of those, the connections that one source named by a PROXY header may hold.
inline constexpr std::size_t waiting_per_source_limit = 16;
// Public connections between their accept and the end of their TLS handshake.
inline constexpr std::size_t tls_handshake_limit = 256;

struct AdmissionCaps {
  std::size_t tls_handshakes = tls_handshake_limit;
  std::size_t waiting_to_authenticate = waiting_to_authenticate_limit;
  std::size_t waiting_per_source = waiting_per_source_limit;

  friend bool operator==(const AdmissionCaps&, const AdmissionCaps&) = default;
};

// The caps in force; each start of the server reads them once.
[[nodiscard]] AdmissionCaps admission_caps();
void set_admission_caps(const AdmissionCaps& caps);

}  // namespace vantrel::supervisor::device_ws
