// libFuzzer target: bytes as the PROXY header of a public connection and as a peer's
// message to the device WebSocket server.
#include <cstddef>
#include <cstdint>

#include "device_ws_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::device_ws_one_input(data, size);
  return 0;
}
