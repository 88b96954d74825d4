// libFuzzer target: random bytes through the stored version file's reader and writer.
#include <cstddef>
#include <cstdint>

#include "version_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::version_one_input(data, size);
  return 0;
}
