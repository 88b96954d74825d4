// One attempt at linking the device, on a thread of its own: the web service
// provisions the link, the device socket moves to its public mode, the tunnel
// configuration is written, and the host loop gets the new link or the reason
// there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "game/host/device_link/device_link_config.hpp"
#include "game/host/message.hpp"
#include "game/host/reports/shared_state.hpp"
#include "supervisor/device_ws/console/backend.hpp"

namespace vantrel::game::host {

struct DeviceLinkJob {
  HostSender sender;
  host_reports::ApiCredentials service;  // the user token is the one chosen for this attempt
  std::string device_id;
  DeviceSocketConfig config;
  std::shared_ptr<supervisor::device_ws::ConsoleBackend> consoles;  // null: the embedded runtime's
  std::uint16_t preferred_port = 0;
};

// Posts exactly one `LinkResult`.
void device_link_job(DeviceLinkJob job);

// The same attempt without the posting: the link, or the message that ends the
// attempt.
[[nodiscard]] LinkOutcome run_device_link_attempt(const DeviceLinkJob &job);

}  // namespace vantrel::game::host
