#include "game/host/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "game/host/clients/connections.hpp"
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
  const std::uint64_t host_needs = kMostClients * kDescriptorsPerClient + kWorkerDescriptors + kOwnDescriptors;
  const std::uint64_t full_waiting = full.tls_handshakes + full.waiting_to_authenticate;

  std::uint64_t room = open_files > host_needs ? open_files - host_needs : 0;
  // The host's clients and workers keep at least half of the limit.
  room = std::min(room, open_files / 2);
  room = std::clamp(room, kFewestDeviceSocketWaiting, kMostDeviceSocketWaiting);
  device_ws::AdmissionCaps caps;
  caps.tls_handshakes = room * full.tls_handshakes / full_waiting;
  caps.waiting_to_authenticate = room - caps.tls_handshakes;
  caps.waiting_per_source =
      std::clamp<std::uint64_t>(caps.waiting_to_authenticate * full.waiting_per_source / full.waiting_to_authenticate,
                                1, full.waiting_per_source);
  return caps;
}

std::size_t host_client_cap(std::uint64_t open_files) {
  const device_ws::AdmissionCaps device = device_socket_caps(open_files);
  const std::uint64_t others =
      kWorkerDescriptors + kOwnDescriptors + device.tls_handshakes + device.waiting_to_authenticate;
  const std::uint64_t room = open_files > others ? (open_files - others) / kDescriptorsPerClient : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, kFewestClients, kMostClients));
}

std::size_t fit_to_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMostClients;
  const device_ws::AdmissionCaps caps = device_socket_caps(limit.rlim_cur);
  device_ws::set_admission_caps(caps);
  if (caps.tls_handshakes < device_ws::AdmissionCaps{}.tls_handshakes) {
    supervisor::log(
        "With at most {} open files, the device's socket lets {} connections wait for their TLS handshake and {} "
        "wait to sign in ({} from any one source).",
        limit.rlim_cur, caps.tls_handshakes, caps.waiting_to_authenticate, caps.waiting_per_source);
  }
  const std::size_t clients = host_client_cap(limit.rlim_cur);
  if (clients < kMostClients) {
    supervisor::log("With at most {} open files, the host serves at most {} clients at once.", limit.rlim_cur, clients);
  }
  return clients;
}

}  // namespace vantrel::game::host
