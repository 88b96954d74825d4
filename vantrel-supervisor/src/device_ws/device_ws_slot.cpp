#include "supervisor/device_ws/device_ws_slot.hpp"

namespace vantrel::supervisor::device_ws {

void stop_device_ws() {}

}  // namespace vantrel::supervisor::device_ws
