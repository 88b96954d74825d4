#include "supervisor/minecraft_fetch/vendor_hosts_client.hpp"

#include <chrono>
#include <vector>

#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::supervisor {

std::expected<std::shared_ptr<http::Client>, std::string> vendor_hosts_client(std::span<const std::string> hosts) {
  http::ClientSettings settings = set_download_user_agent({});
  settings.connect_timeout = std::chrono::seconds(20);
  settings.schemes = http::SchemeRule::https_only;
  const http::RedirectPolicy limit = http::limit_redirects(10);
  settings.redirects = [limit, hosts = std::vector<std::string>(hosts.begin(), hosts.end())](
                           std::string_view target,
                           std::span<const std::string> visited) -> std::optional<std::string> {
    if (!is_trusted_https_url(target, hosts)) return "a redirect left the vendor's servers";
    return limit(target, visited);
  };
  auto built = http::Client::build(std::move(settings));
  if (!built) return std::unexpected("This computer could not start a download.");
  return std::move(*built);
}

}  // namespace vantrel::supervisor
