// One fuzzing input: JSON text read as a game descriptor, then through everything the
// runner computes from a descriptor before it touches the computer: validation, the
// hosting plan, the download plan and runtime folder for every platform, the setting
// values, the launch line and the rendering of every configuration value. Shared by the
// libFuzzer target and the test that replays the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash or a sanitizer report.
void plans_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
