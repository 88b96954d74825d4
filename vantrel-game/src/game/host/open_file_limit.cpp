#include "game/host/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "game/host/client_connections.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {

namespace device_ws = supervisor::device_ws;

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

device_ws::AdmissionCaps device_socket_caps(std::uint64_t open_files) {
  const device_ws::AdmissionCaps full;
  const std::uint64_t host_needs = kMostClients * 3 + kWorkerDescriptors + kOwnDescriptors;
  const std::uint64_t full_waiting = full.tls_handshakes + full.waiting_to_authenticate;
  if (open_files >= host_needs + full_waiting) return full;

  std::uint64_t room = open_files > host_needs ? open_files - host_needs : 0;
  // The host's clients and workers keep at least half of the limit.
  room = std::min(room, open_files / 2);
  room = std::max(room, kFewestDeviceSocketWaiting);
  device_ws::AdmissionCaps caps;
  caps.tls_handshakes = room * full.tls_handshakes / full_waiting;
  caps.waiting_to_authenticate = room - caps.tls_handshakes;
  caps.waiting_per_source =
      std::max<std::uint64_t>(1, caps.waiting_to_authenticate * full.waiting_per_source / full.waiting_to_authenticate);
  return caps;
}

void fit_device_socket_to_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const device_ws::AdmissionCaps caps = device_socket_caps(limit.rlim_cur);
  device_ws::set_admission_caps(caps);
  if (caps == device_ws::AdmissionCaps{}) return;
  supervisor::log(
      "With at most {} open files, the device's socket lets {} connections wait for their TLS handshake and {} "
      "wait to sign in ({} from any one source).",
      limit.rlim_cur, caps.tls_handshakes, caps.waiting_to_authenticate, caps.waiting_per_source);
}

}  // namespace vantrel::game::host
