// One fuzzing input: the bytes a client sends the host on its socket, read by the host's
// client reader into request lines and the JSON objects it hands to the host loop.
// Shared by the libFuzzer target and the test that replays the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash, a sanitizer report or an abort.
void host_requests_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
