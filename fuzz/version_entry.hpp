// One fuzzing input: bytes read as an installed client's version file, and what reads
// written back and read again; and bytes read as a mod loader's profile and merged over a
// vanilla version. Shared by the libFuzzer target and the test that replays the committed
// corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash or a sanitizer report.
void version_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
