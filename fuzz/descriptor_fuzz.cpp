// libFuzzer target: JSON text through the reader, the writer and the descriptor model.
#include <cstddef>
#include <cstdint>

#include "descriptor_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::descriptor_one_input(data, size);
  return 0;
}
