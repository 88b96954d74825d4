// The program's version, as `--version` prints it.
#pragma once

#include <string_view>

namespace vantrel::core {

inline constexpr std::string_view kVersion = VANTREL_VERSION;

}  // namespace vantrel::core
