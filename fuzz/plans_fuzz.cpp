// libFuzzer target: game descriptors through validation, the hosting and download plans
// and template rendering.
#include <cstddef>
#include <cstdint>

#include "plans_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::plans_one_input(data, size);
  return 0;
}
