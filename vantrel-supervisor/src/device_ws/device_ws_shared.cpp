#include "supervisor/device_ws/device_ws_shared.hpp"

#include <utility>

namespace vantrel::supervisor::device_ws {

DeviceHttpClient new_http_client() {
  if (auto limited = http::Client::build(http::ClientSettings{})) {
    return {std::move(*limited), std::chrono::seconds(15)};
  }
  if (auto fallback = http::Client::build(http::ClientSettings{})) return {std::move(*fallback), std::nullopt};
  return {};
}

DeviceWsShared::DeviceWsShared(DeviceSocketConfig config) : config(std::move(config)), http_client(new_http_client()) {}

}  // namespace vantrel::supervisor::device_ws
