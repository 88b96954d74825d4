#include "game/extensions/hytale/hytale_service.hpp"

#include <algorithm>
#include <array>

#include "core/engine/extensions/hytale_settings.hpp"
#include "core/unicode.hpp"
#include "supervisor/http/test_network.hpp"

namespace vantrel::game::extensions::hytale {

namespace {

// Hytale's own domains, compiled in.
constexpr std::array<std::string_view, 1> kHytaleServiceDomains = {"hytale.com"};

constexpr std::array<std::string_view, 4> kHytaleServiceKeys = {"deviceUrl", "tokenUrl", "profilesUrl", "sessionUrl"};

}  // namespace

bool is_hytale_service_host(std::string_view host) {
  for (std::string_view domain : kHytaleServiceDomains) {
    if (core::unicode::equals_ascii_ignore_case(host, domain)) return true;
    if (host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
        core::unicode::equals_ascii_ignore_case(host.substr(host.size() - domain.size()), domain)) {
      return true;
    }
  }
  if (const auto network = supervisor::http::current_test_network()) {
    return std::ranges::any_of(network->loopback_names, [host](const std::string& name) {
      return core::unicode::equals_ascii_ignore_case(host, name);
    });
  }
  return false;
}

std::vector<std::string> hytale_request_hosts(std::span<const std::string> vendor_hosts) {
  std::vector<std::string> hosts;
  for (const std::string& host : vendor_hosts) {
    if (is_hytale_service_host(host)) hosts.push_back(host);
  }
  return hosts;
}

bool settings_stay_with_hytale(const core::json::Value& settings) {
  return std::ranges::all_of(kHytaleServiceKeys, [&settings](std::string_view key) {
    auto host = core::extensions::settings_url_host(settings, key);
    return host && is_hytale_service_host(*host);
  });
}

std::expected<supervisor::VendorResponse, runner::RunnerError> hytale_request(const supervisor::VendorRequest& request,
                                                                              std::span<const std::string> hosts,
                                                                              const std::function<bool()>& give_up,
                                                                              const supervisor::VendorLimits& limits) {
  auto answer = supervisor::vendor_http_request(request, hosts, give_up, limits);
  if (answer) return std::move(*answer);
  const auto code = answer.error().kind == supervisor::VendorError::Kind::unavailable
                        ? runner::RunnerErrorCode::vendor_unavailable
                        : runner::RunnerErrorCode::extension_failed;
  return std::unexpected(runner::RunnerError{code, std::move(answer.error().message)});
}

supervisor::VendorRequest with_authorization_header(supervisor::VendorRequest request, std::string_view token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return request;
}

}  // namespace vantrel::game::extensions::hytale
