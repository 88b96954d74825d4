#include "supervisor/vendor_http/trusted_url.hpp"

#include "core/unicode.hpp"

namespace vantrel::supervisor {
bool is_trusted_https_url(std::string_view address, std::span<const std::string> trusted_hosts) {
  constexpr std::string_view scheme = "https://";
  if (address.size() < scheme.size() ||
      !core::unicode::equals_ascii_ignore_case(address.substr(0, scheme.size()), scheme)) {
    return false;
  }
  std::string_view rest = address.substr(scheme.size());
  std::string_view host_text = rest.substr(0, rest.find_first_of("#/?"));
  if (host_text.empty() || host_text.find_first_of("@\\%") != std::string_view::npos) return false;
  const std::size_t colon = host_text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host_text.substr(colon + 1);
    if (colon == 0 || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  const std::string host = core::unicode::to_ascii_lower(host_text);
  for (const std::string& trusted_text : trusted_hosts) {
    const std::string trusted = core::unicode::to_ascii_lower(core::unicode::trim_white_space(trusted_text));
    if (trusted.empty()) continue;
    if (host == trusted) return true;
    // With a port, only the exact entry counts.
    if (colon != std::string_view::npos) continue;
    if (host.size() > trusted.size() && host.ends_with(trusted) && host[host.size() - trusted.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::supervisor
