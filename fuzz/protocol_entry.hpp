// One fuzzing input: a request line through the reader, and events through the line
// writer and the host's value. Shared by the libFuzzer target and the test that replays
// the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash or a sanitizer report.
void protocol_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
