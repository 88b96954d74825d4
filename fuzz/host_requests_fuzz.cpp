// libFuzzer target: a client's bytes through the host's request reader.
#include <cstddef>
#include <cstdint>

#include "host_requests_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::host_requests_one_input(data, size);
  return 0;
}
