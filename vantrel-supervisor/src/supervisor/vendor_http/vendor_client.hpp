// The one way a game extension reaches its game vendor's web services: one request per
// call, only to https addresses on the extension's vendor hosts (redirects too, at most
// four), the whole answer (at most 1 MiB) within 30 s unless the caller gives up first.
// Each call has its own client and event loop, so nothing is shared between calls, and
// writes one diagnostic line without the address's query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "supervisor/http/client.hpp"

namespace vantrel::supervisor {

// Fields sent as application/x-www-form-urlencoded, in this order.
struct VendorForm {
  std::vector<std::pair<std::string, std::string>> fields;
};

struct VendorRequest {
  std::string address;
  // Sent in this order besides the client's own headers.
  std::vector<std::pair<std::string, std::string>> headers{};
  // None, form fields, or a JSON value sent as its compact text.
  std::variant<std::monostate, VendorForm, core::json::Value> body{};
  http::Method method = http::Method::get;  // get, post or delete_
};

struct VendorResponse {
  std::uint16_t status = 0;  // of the final answer; the caller judges it
  std::string body;          // at most kVendorBodyLimit bytes
};

struct VendorError {
  enum class Kind {
    refused,      // an address off the vendor hosts, before or during the exchange
    cancelled,    // the caller gave up
    unavailable,  // the network or the vendor failed
  };
  Kind kind = Kind::unavailable;
  std::string message;  // a whole sentence for the person using the program
};

inline constexpr std::size_t kVendorBodyLimit = 1024 * 1024;

inline constexpr std::string_view kVendorAddressRefused =
    "This game tried to reach a site Vantrel does not trust, so it was not contacted.";
inline constexpr std::string_view kVendorRequestCancelled = "The start was cancelled.";

// How long a call may take; the values are the program's.
struct VendorLimits {
  std::chrono::milliseconds total{std::chrono::seconds(30)};
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // How often the give-up check is asked, besides once at the start.
  std::chrono::milliseconds give_up_every{50};
};

// Sends the request and waits for the whole answer. `give_up` is asked at once and then
// every 50 ms on the calling thread; true abandons the exchange. Any status is an answer.
[[nodiscard]] std::expected<VendorResponse, VendorError> vendor_http_request(const VendorRequest& request,
                                                                             std::span<const std::string> vendor_hosts,
                                                                             const std::function<bool()>& give_up,
                                                                             const VendorLimits& limits = {});

// The test every address of this client passes: `is_trusted_https_url`.
[[nodiscard]] bool is_allowed_vendor_url(std::span<const std::string> vendor_hosts, std::string_view address);

// The host to name in messages: the authority after the first "://" (port and user kept),
// or "the game's service" for a text without one.
[[nodiscard]] std::string vendor_host_for_message(std::string_view address);

// Follows a redirect while fewer than five requests of the chain were made and its target
// is an allowed vendor address.
[[nodiscard]] http::RedirectPolicy vendor_redirect_policy(std::vector<std::string> vendor_hosts);

}  // namespace vantrel::supervisor
