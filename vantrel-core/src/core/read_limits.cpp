#include "core/read_limits.hpp"

#include <fmt/format.h>

namespace vantrel::core {

std::string too_large_to_read_text(std::string_view what, std::uint64_t limit) {
  return fmt::format("{} is larger than Vantrel can read ({} MB).", what, limit / kMebibyte);
}

}  // namespace vantrel::core
