#include "core/engine/sign_in_marker.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::engine {

std::optional<std::string> marker_host_name(std::string_view marker) {
  std::string host = unicode::to_ascii_lower(unicode::trim_white_space(marker.substr(0, marker.find('/'))));
  if (host.find('.') == std::string::npos || host.find("..") != std::string::npos) return std::nullopt;
  auto is_edge = [](char c) { return c == '-' || c == '.'; };
  if (is_edge(host.front()) || is_edge(host.back())) return std::nullopt;
  for (char c : host) {
    bool allowed = unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
  }
  return host;
}

}  // namespace vantrel::core::engine
