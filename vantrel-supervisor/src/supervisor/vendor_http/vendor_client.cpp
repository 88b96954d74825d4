#include "supervisor/vendor_http/vendor_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json/write.hpp"
#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"
#include "supervisor/log.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// The largest piece of the body read at once.
constexpr std::size_t kVendorReadPiece = 64 * 1024;
// Requests in one chain, the first one included: at most four redirects.
constexpr std::size_t kVendorChainRequests = 5;

std::string_view vendor_method_word(http::Method method) {
  switch (method) {
    case http::Method::post: return "Post";
    case http::Method::delete_: return "Delete";
    case http::Method::patch: return "Patch";
    case http::Method::get: break;
  }
  return "Get";
}

std::string vendor_form_encoded(const VendorForm& form) {
  std::string text;
  for (const auto& [name, value] : form.fields) {
    if (!text.empty()) text.push_back('&');
    text += core::percent_encode(name, "");
    text.push_back('=');
    text += core::percent_encode(value, "");
  }
  return text;
}

bool vendor_has_header(const std::vector<http::Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [name](const http::Header& header) {
    return core::unicode::equals_ascii_ignore_case(header.name, name);
  });
}

http::Request vendor_outgoing_request(const VendorRequest& request) {
  http::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = request.address;
  for (const auto& [name, value] : request.headers) {
    // Credentials stay with the origin they were given for.
    const bool credentials = core::unicode::equals_ascii_ignore_case(name, "Authorization");
    outgoing.headers.push_back(http::Header{name, value, credentials});
  }
  if (const auto* form = std::get_if<VendorForm>(&request.body)) {
    if (!vendor_has_header(outgoing.headers, "Content-Type")) {
      outgoing.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded", false});
    }
    outgoing.body = vendor_form_encoded(*form);
  } else if (const auto* json = std::get_if<core::json::Value>(&request.body)) {
    if (!vendor_has_header(outgoing.headers, "Content-Type")) {
      outgoing.headers.push_back(http::Header{"Content-Type", "application/json", false});
    }
    outgoing.body = core::json::write_compact(*json);
  }
  return outgoing;
}

VendorError vendor_failure(VendorError::Kind kind, std::string message) {
  return VendorError{kind, std::move(message)};
}

VendorError vendor_took_too_long(std::string_view address) {
  return vendor_failure(VendorError::Kind::unavailable,
                        fmt::format("{} took too long to answer.", vendor_host_for_message(address)));
}

VendorError vendor_cancelled() {
  return vendor_failure(VendorError::Kind::cancelled, std::string(kVendorRequestCancelled));
}

VendorError vendor_refused() { return vendor_failure(VendorError::Kind::refused, std::string(kVendorAddressRefused)); }

// One exchange on the caller's event loop with a client of its own.
std::expected<VendorResponse, VendorError> vendor_send(const VendorRequest& request,
                                                       std::span<const std::string> vendor_hosts,
                                                       const http::Wait& wait, const VendorLimits& limits,
                                                       http::EventLoop& loop) {
  auto client = http::Client::build(http::ClientSettings{
      .user_agent = std::nullopt,
      .connect_timeout = limits.connect,
      .schemes = http::SchemeRule::https_only,
      .redirects = vendor_redirect_policy({vendor_hosts.begin(), vendor_hosts.end()}),
  });
  if (!client) {
    return std::unexpected(
        vendor_failure(VendorError::Kind::unavailable, "Vantrel could not start a network request."));
  }
  auto response = (*client)->send(vendor_outgoing_request(request), wait, loop);
  if (!response) {
    switch (response.error().kind) {
      case http::SendError::Kind::redirect: return std::unexpected(vendor_refused());
      case http::SendError::Kind::timed_out: return std::unexpected(vendor_took_too_long(request.address));
      case http::SendError::Kind::stopped: return std::unexpected(vendor_cancelled());
      case http::SendError::Kind::transport: break;
    }
    return std::unexpected(
        vendor_failure(VendorError::Kind::unavailable,
                       fmt::format("Vantrel could not reach {}.", vendor_host_for_message(request.address))));
  }
  // Dropped unread: an answer from anywhere else is not the vendor's.
  if (!is_allowed_vendor_url(vendor_hosts, response->final_url())) return std::unexpected(vendor_refused());

  VendorResponse answer{.status = static_cast<std::uint16_t>(response->status()), .body = {}};
  for (;;) {
    auto piece = response->read(kVendorReadPiece, wait);
    if (!piece) {
      switch (piece.error().kind) {
        case http::BodyFailure::Kind::timed_out: return std::unexpected(vendor_took_too_long(request.address));
        case http::BodyFailure::Kind::stopped: return std::unexpected(vendor_cancelled());
        case http::BodyFailure::Kind::closed_early:
        case http::BodyFailure::Kind::failed: break;
      }
      return std::unexpected(
          vendor_failure(VendorError::Kind::unavailable,
                         fmt::format("{} stopped answering.", vendor_host_for_message(request.address))));
    }
    if (piece->empty()) return answer;
    if (answer.body.size() + piece->size() > kVendorBodyLimit) {
      return std::unexpected(
          vendor_failure(VendorError::Kind::unavailable,
                         fmt::format("{} sent more than Vantrel expected.", vendor_host_for_message(request.address))));
    }
    answer.body.append(*piece);
  }
}

std::string_view vendor_diagnostic_word(const std::expected<VendorResponse, VendorError>& outcome,
                                        std::string& status) {
  if (outcome) {
    status = std::to_string(outcome->status);
    return status;
  }
  switch (outcome.error().kind) {
    case VendorError::Kind::refused: return "refused";
    case VendorError::Kind::cancelled: return "cancelled";
    case VendorError::Kind::unavailable: break;
  }
  return "unreachable";
}

}  // namespace

std::expected<VendorResponse, VendorError> vendor_http_request(const VendorRequest& request,
                                                               std::span<const std::string> vendor_hosts,
                                                               const std::function<bool()>& give_up,
                                                               const VendorLimits& limits) {
  if (!is_allowed_vendor_url(vendor_hosts, request.address)) return std::unexpected(vendor_refused());
  auto loop = http::make_event_loop();
  if (!loop) {
    return std::unexpected(
        vendor_failure(VendorError::Kind::unavailable, "Vantrel could not start a network request."));
  }

  std::expected<VendorResponse, VendorError> outcome = std::unexpected(vendor_cancelled());
  if (!give_up || !give_up()) {
    http::Wait wait;
    wait.deadline = Clock::now() + limits.total;
    wait.stop = give_up;
    wait.slice = limits.give_up_every;
    outcome = vendor_send(request, vendor_hosts, wait, limits, **loop);
  }

  std::string status;
  const std::string_view shown = std::string_view(request.address).substr(0, request.address.find_first_of("?#"));
  log("extension http: {} {} -> {}", vendor_method_word(request.method), shown,
      vendor_diagnostic_word(outcome, status));
  return outcome;
}

bool is_allowed_vendor_url(std::span<const std::string> vendor_hosts, std::string_view address) {
  return is_trusted_https_url(address, vendor_hosts);
}

std::string vendor_host_for_message(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return "the game's service";
  std::string_view rest = address.substr(scheme_end + 3);
  std::size_t end = std::min(rest.find("://"), rest.find_first_of("/?#"));
  return std::string(rest.substr(0, end));
}

http::RedirectPolicy vendor_redirect_policy(std::vector<std::string> vendor_hosts) {
  return [hosts = std::move(vendor_hosts)](std::string_view target,
                                           std::span<const std::string> visited) -> std::optional<std::string> {
    // `visited` holds every request of the chain made so far, the first one included.
    if (visited.size() >= kVendorChainRequests) return "too many redirects";
    if (!is_allowed_vendor_url(hosts, target)) return "redirected off the vendor's site";
    return std::nullopt;
  };
}

}  // namespace vantrel::supervisor
