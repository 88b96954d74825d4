#include "supervisor/device_ws/timings.hpp"

#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

ProcessSetting<DeviceWsTimings>& timings_setting() {
  static ProcessSetting<DeviceWsTimings> setting;
  return setting;
}

}  // namespace

DeviceWsTimings device_ws_timings() { return timings_setting().get(); }

void set_device_ws_timings(const DeviceWsTimings& timings) { timings_setting().set(timings); }

}  // namespace vantrel::supervisor::device_ws
