// libFuzzer target: hostile configuration file bytes through the INI, JSON and properties
// editors.
#include <cstddef>
#include <cstdint>

#include "editors_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::editors_one_input(data, size);
  return 0;
}
