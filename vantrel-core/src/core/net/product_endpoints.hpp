// Host names of the product's own web service, built into the program.
#pragma once

#include <array>
#include <string_view>

namespace vantrel::core {

// The service's API in production, and the other API the product runs (staging). Plain
// lower-case host names.
inline constexpr std::string_view kProductionApiHost = "api.vantrel.app";
inline constexpr std::string_view kStagingApiHost = "api.staging.vantrel.app";
inline constexpr std::array<std::string_view, 2> kProductApiHosts = {kProductionApiHost, kStagingApiHost};

}  // namespace vantrel::core
