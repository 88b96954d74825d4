// libFuzzer target: random request lines through the protocol's reader and writer.
#include <cstddef>
#include <cstdint>

#include "protocol_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::protocol_one_input(data, size);
  return 0;
}
