// libFuzzer target: bytes as a modpack index and as archive entry names and patterns.
#include <cstddef>
#include <cstdint>

#include "modpack_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::modpack_one_input(data, size);
  return 0;
}
