#include "supervisor/device_ws/timings.hpp"

#include <mutex>

namespace vantrel::supervisor::device_ws {
namespace {

struct TimingsSlot {
  std::mutex lock;  // guards `timings`
  DeviceWsTimings timings;
};

TimingsSlot& timings_slot() {
  static TimingsSlot slot;
  return slot;
}

}  // namespace

DeviceWsTimings device_ws_timings() {
  TimingsSlot& slot = timings_slot();
  std::lock_guard guard(slot.lock);
  return slot.timings;
}

void set_device_ws_timings(const DeviceWsTimings& timings) {
  TimingsSlot& slot = timings_slot();
  std::lock_guard guard(slot.lock);
  slot.timings = timings;
}

}  // namespace vantrel::supervisor::device_ws
