// One fuzzing input for the device WebSocket server: the bytes as the start of a public
// connection, judged one byte at a time as the listener reads a PROXY header, and as one
// text message of a peer before and after it has authenticated. Shared by the libFuzzer
// target and the test that replays the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash, a sanitizer report or an abort.
void device_ws_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
