// Starting and stopping the device WebSocket server inside the host's process. At most one
// runs per process, in a process-wide slot; it brings its own runtime, on which its two
// loopback listeners and every task of theirs run.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/device_socket_config.hpp"

namespace vantrel::supervisor::device_ws {

// Binds both listeners on 127.0.0.1 and starts their tasks; blocks until both are bound.
// To be called from an ordinary thread, never from a task of the server. After an error
// nothing of the server is left.
[[nodiscard]] std::expected<StartedPorts, std::string> start_device_ws(DeviceSocketConfig config);

// Takes the running server out of the slot and shuts its runtime down, dropping every
// connection without a close message; returns within about a second. Nothing when no
// server runs.
void stop_device_ws();

// Whether the slot holds a running server; false when its lock was broken.
[[nodiscard]] bool device_ws_slot_filled();

// Runs `task` as a task of the running server (for diagnostics and tests that need work
// on its runtime); false when no server runs.
bool spawn_in_running_device_ws(std::function<boost::asio::awaitable<void>()> task);

// The places held now by connections in their TLS handshake and by connections waiting to
// authenticate (for diagnostics and tests); nothing when no server runs.
struct HeldPlaces {
  std::size_t tls_handshakes = 0;
  std::size_t waiting_to_authenticate = 0;
};
[[nodiscard]] std::optional<HeldPlaces> held_places_in_running_device_ws();

}  // namespace vantrel::supervisor::device_ws
