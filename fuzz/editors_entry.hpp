// One fuzzing input: the bytes of a game's configuration file as a hostile or broken
// game may have left it, decoded and edited by the INI, JSON and properties editors the
// runner uses before every start. Shared by the libFuzzer target and the test that
// replays the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::fuzz {

// Never fails on any input; a fault shows as a crash or a sanitizer report.
void editors_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::fuzz
