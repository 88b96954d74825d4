// The process-wide slot of the device WebSocket server that runs inside the host.
#pragma once

namespace vantrel::supervisor::device_ws {

// Takes the running server out of the slot and tells it to shut down; with an empty
// slot it does nothing. Defined with the server itself.
void stop_device_ws();

}  // namespace vantrel::supervisor::device_ws
