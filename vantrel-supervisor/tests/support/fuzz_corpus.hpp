// Replaying the committed corpus of a fuzz target through its entry, so that every seed,
// and every input that once found a fault, is checked on each test run, also where no
// fuzzer is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::test {

// Every file of fuzz/corpus/TARGET, in name order, through `one_input`, each traced by its
// name; gives the number of files.
std::size_t replay_fuzz_corpus(std::string_view target, void (*one_input)(const std::uint8_t*, std::size_t));

}  // namespace vantrel::test
