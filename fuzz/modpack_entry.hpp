// One fuzzing input for the modpack code: the bytes as a modpack index (its mods collected,
// its requirements read, the planner run from its first step to its plan with the input
// itself as every answer) and, line by line, as archive entry names and exclusion patterns.
// Shared by the libFuzzer target and the test that replays the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash, a sanitizer report or an abort.
void modpack_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
