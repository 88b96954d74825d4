#include "core/device_ws/proxy_protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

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

std::optional<std::string> proxy_header_source(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (fields.size() != 6 || fields[0] != "PROXY") return std::nullopt;
  const int family = fields[1] == "TCP4" ? AF_INET : fields[1] == "TCP6" ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC || fields[2].size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string source(fields[2]);
  unsigned char address[sizeof(in6_addr)] = {};
  if (::inet_pton(family, source.c_str(), address) != 1) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace vantrel::core::device_ws
