#include "core/device_ws/proxy_protocol.hpp"

#include <algorithm>

namespace vantrel::core::device_ws {

ProxyHeaderClass classify_proxy_header(std::string_view bytes) {
  constexpr std::string_view start = "PROXY ";
  const std::size_t compared = std::min(bytes.size(), start.size());
  if (bytes.substr(0, compared) != start.substr(0, compared)) return {ProxyHeaderDecision::not_a_header, 0, 0};
  if (bytes.size() < start.size()) return {ProxyHeaderDecision::need_more, 0, 0};
  if (const auto end = bytes.find("\r\n"); end != std::string_view::npos) {
    return {ProxyHeaderDecision::header, end, end + 2};
  }
  if (bytes.size() < proxy_header_limit) return {ProxyHeaderDecision::need_more, 0, 0};
  return {ProxyHeaderDecision::too_long, 0, 0};
}

}  // namespace vantrel::core::device_ws
