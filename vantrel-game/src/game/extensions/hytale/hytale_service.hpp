// Where Hytale requests may go and how they are sent. A sign-in kept on this computer is
// shared by every game that names the Hytale extension, so its tokens go only to Hytale's
// own domain, whatever a game's settings name; links shown to the person may still use
// every vendor host of the settings.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/vendor_http/vendor_client.hpp"

namespace vantrel::game::extensions::hytale {

inline constexpr std::string_view kHytaleElsewhereMessage =
    "This game's Hytale settings point somewhere other than Hytale's own sign-in service, so Vantrel did not send "
    "your sign-in there.";

// Hytale's own domain or a sub-domain of it; while the HTTP client's test network is on,
// also one of its host names (nothing in the program turns it on).
[[nodiscard]] bool is_hytale_service_host(std::string_view host);

// The vendor hosts that Hytale requests (and their redirects) may reach.
[[nodiscard]] std::vector<std::string> hytale_request_hosts(std::span<const std::string> vendor_hosts);

// True when the four service addresses of the settings are https addresses on Hytale's
// own service.
[[nodiscard]] bool settings_stay_with_hytale(const core::json::Value& settings);

// One request through the vendor client; its refusals and cancellation become
// extension_failed, everything else vendor_unavailable, with the client's message.
[[nodiscard]] std::expected<supervisor::VendorResponse, runner::RunnerError> hytale_request(
    const supervisor::VendorRequest& request, std::span<const std::string> hosts, const std::function<bool()>& give_up,
    const supervisor::VendorLimits& limits);

// The request with "Authorization: Bearer <token>" added.
[[nodiscard]] supervisor::VendorRequest with_authorization_header(supervisor::VendorRequest request,
                                                                  std::string_view token);

}  // namespace vantrel::game::extensions::hytale
