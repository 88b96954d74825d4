// The product's web service as this program knows it: the hosts of its API. Kept in this
// one place so that every rule that compares a host with them (error report deployments,
// the minigame plugin downloads) agrees.
#pragma once

#include <array>
#include <string_view>

namespace vantrel::core {

inline constexpr std::string_view production_api_host = "api.vantrel.com";
inline constexpr std::string_view staging_api_host = "api.staging.vantrel.com";

// The hosts whose "/api/minigame/plugins/" downloads a server may install.
inline constexpr std::array<std::string_view, 2> minigame_plugin_hosts{production_api_host, staging_api_host};

}  // namespace vantrel::core
