// The loop's side of linking the device: the `device-link` request's checks,
// the device socket in local mode, the job's result with its retries,
// unlinking, and the tick's link retry and tunnel upkeep.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "game/host/device_link/device_link_config.hpp"
#include "game/host/device_link/device_link_job.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

// Client 0 stands for the tick's retry; replies to it go nowhere.
void handle_device_link_request(HostState &state, ClientId client, const core::json::Value &request);

void finish_device_link(HostState &state, LinkOutcome outcome);

// Starts the device WebSocket server in local mode unless it runs.
void start_device_socket(HostState &state, const std::string &api_url, const std::string &device_id,
                         const DeviceSocketConfig &config);

// `device-unlink`: takes a link down, or marks a running job as signed out.
void unlink_device(HostState &state);

// The tick's link retry (when due) and its look at the device's tunnel (every 5
// s).
void device_link_tick(HostState &state, HostClock::time_point now);
// When the tick next looks at the device's tunnel; nothing while the device is not linked.
[[nodiscard]] std::optional<HostClock::time_point> device_tunnel_look_due(const HostState &state,
                                                                          HostClock::time_point now);

// How link jobs are started; tests run them inline. By default a detached
// thread.
using LinkJobStarter = std::function<void(DeviceLinkJob)>;
void use_link_job_starter(LinkJobStarter starter);

// Device tunnel restart delays by the count of restarts (0 counts as 1).
[[nodiscard]] std::chrono::seconds device_tunnel_restart_delay(std::uint32_t restarts);

}  // namespace vantrel::game::host
