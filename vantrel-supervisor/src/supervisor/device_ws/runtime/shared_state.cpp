#include "supervisor/device_ws/runtime/shared_state.hpp"

#include <cstddef>
#include <functional>
#include <utility>

#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/machine/free_memory.hpp"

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

// More connections waiting on their peer at once than one person's browsers ever open.
constexpr std::size_t flood_mark = 64;

// Once a flood's places have all come free, what its connections held is free in the
// allocator, which would keep it: it is given back.
void give_back_after_floods(WaitingPlaces& places) {
  places.on_emptied_after(flood_mark, [](std::size_t most_held) {
    give_free_memory_back();
    device_ws_log_info("the {} places a flood held at once have come free; their memory is given back", most_held);
  });
}

// Once half of many sessions open at once have ended, what they held is free in the
// allocator, which would keep it: it is given back.
std::shared_ptr<SessionCount> sessions_given_back() {
  return std::make_shared<SessionCount>(session_storm_mark, [](std::size_t most) {
    give_free_memory_back();
    device_ws_log_info("half of the {} sessions open at once have ended; their memory is given back", most);
  });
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
                                                     WaitingPlaces::Clock::now, wakes_through(gate))),
      sessions(sessions_given_back()) {
  give_back_after_floods(*waiting_to_authenticate);
  give_back_after_floods(*tls_handshakes);
}

}  // namespace vantrel::supervisor::device_ws
