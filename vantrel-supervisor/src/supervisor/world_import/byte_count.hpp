// Byte counts of one staging (listed sizes, bytes copied), which stop at the largest
// count rather than wrap round to a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace vantrel::supervisor::world_import {

[[nodiscard]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace vantrel::supervisor::world_import
