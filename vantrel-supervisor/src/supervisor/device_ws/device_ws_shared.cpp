#include "supervisor/device_ws/device_ws_shared.hpp"

#include <functional>
#include <utility>

#include "supervisor/device_ws/timings.hpp"

namespace vantrel::supervisor::device_ws {

DeviceHttpClient new_http_client() {
  if (auto limited = http::Client::build(http::ClientSettings{})) {
    return {std::move(*limited), std::chrono::seconds(15)};
  }
  if (auto fallback = http::Client::build(http::ClientSettings{})) return {std::move(*fallback), std::nullopt};
  return {};
}

DeviceWsShared::DeviceWsShared(DeviceSocketConfig config) : DeviceWsShared(std::move(config), admission_caps()) {}

namespace {

StallTimes stall_times_in_force() {
  const DeviceWsTimings timings = device_ws_timings();
  return StallTimes{timings.stall_after, timings.assumed_round_trip, timings.longest_stall};
}

WaitingPlaces::WakePoster wakes_through(std::shared_ptr<RuntimeGate> gate) {
  if (!gate) return {};
  return [gate = std::move(gate)](std::function<void()> wake) { (void)gate->post(std::move(wake)); };
}

}  // namespace

DeviceWsShared::DeviceWsShared(DeviceSocketConfig config, const AdmissionCaps& caps, std::shared_ptr<RuntimeGate> gate)
    : config(std::move(config)),
      key_refetch_interval(device_ws_timings().key_refetch),
      http_client(new_http_client()),
      waiting_to_authenticate(std::make_shared<WaitingPlaces>(caps.waiting_to_authenticate, caps.waiting_per_source,
                                                              stall_times_in_force(), WaitingPlaces::Clock::now,
                                                              wakes_through(gate))),
      tls_handshakes(std::make_shared<WaitingPlaces>(caps.tls_handshakes, 0, stall_times_in_force(),
                                                     WaitingPlaces::Clock::now, wakes_through(gate))) {}

}  // namespace vantrel::supervisor::device_ws
