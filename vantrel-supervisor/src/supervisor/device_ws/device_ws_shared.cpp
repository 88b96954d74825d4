#include "supervisor/device_ws/device_ws_shared.hpp"

#include <utility>

#include "supervisor/device_ws/timings.hpp"

namespace vantrel::supervisor::device_ws {

DeviceHttpClient new_http_client() {
  if (auto limited = http::Client::build(http::ClientSettings{})) {
    return {std::move(*limited), std::chrono::seconds(15)};
  }
  if (auto fallback = http::Client::build(http::ClientSettings{})) return {std::move(*fallback), std::nullopt};
  return {};
}

DeviceWsShared::DeviceWsShared(DeviceSocketConfig config)
    : config(std::move(config)),
      key_refetch_interval(device_ws_timings().key_refetch),
      http_client(new_http_client()) {}

}  // namespace vantrel::supervisor::device_ws
