#include "supervisor/minecraft_fetch/api_request.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "supervisor/http/body_text.hpp"
#include "supervisor/http/url.hpp"
#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/minecraft_fetch/http_timing.hpp"

namespace vantrel::supervisor {
namespace {

using core::reporting::Request;
using core::reporting::RequestAuth;
using core::reporting::RequestMethod;

constexpr std::size_t kExcerptCharacters = 300;

struct ApiSlot {
  std::atomic<const std::shared_ptr<http::Client>*> cell{nullptr};
};

std::expected<std::shared_ptr<http::Client>, std::string> api_client() {
  static ApiSlot slot;
  if (const auto* held = slot.cell.load(std::memory_order_acquire)) return *held;
  http::ClientSettings settings = set_download_user_agent({});
  settings.connect_timeout = std::chrono::seconds(15);
  settings.schemes = http::SchemeRule::http_or_https;
  auto built = http::Client::build(std::move(settings));
  if (!built) return std::unexpected(built.error());
  auto* fresh = new std::shared_ptr<http::Client>(std::move(*built));
  const std::shared_ptr<http::Client>* expected = nullptr;
  if (!slot.cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

ApiError transport_error(std::string text) { return ApiError{std::move(text), std::nullopt, false}; }

// A bearer token must not cross the network in the clear: the service's address must be
// https unless it is this computer.
bool token_may_travel_to(std::string_view address) {
  auto origin = http::origin_of(address);
  if (!origin) return true;  // refused as a malformed address when sent
  if (origin->scheme == "https") return true;
  return origin->scheme == "http" && http::is_loopback_host(origin->host);
}

using Deadline = std::chrono::steady_clock::time_point;

// How often a stoppable request asks its stop question.
constexpr auto kStopSlice = std::chrono::milliseconds(25);

http::Wait until(Deadline deadline, const std::function<bool()>& stop = {}) {
  http::Wait wait;
  wait.deadline = deadline;
  if (stop) {
    wait.stop = stop;
    wait.slice = kStopSlice;
  }
  return wait;
}

std::expected<http::Response, ApiError> send_api(const Request& request, const ApiAccess& access, Deadline deadline,
                                                 const std::function<bool()>& stop = {}) {
  const std::optional<std::string>& token = request.auth == RequestAuth::user ? access.user_token : access.device_token;
  if (!token || token->empty()) return std::unexpected(ApiError{{}, std::nullopt, true});

  std::string_view base = access.base_address;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string address = std::string(base) + request.path;
  if (!token_may_travel_to(address)) {
    return std::unexpected(transport_error(
        "the product service's address is not a secure (https) one, so Vantrel will not send a sign-in token to it"));
  }

  auto client = api_client();
  if (!client) return std::unexpected(transport_error(client.error()));

  http::Request outgoing;
  outgoing.url = std::move(address);
  switch (request.method) {
    case RequestMethod::post:
    case RequestMethod::patch:
      outgoing.method = request.method == RequestMethod::post ? http::Method::post : http::Method::patch;
      outgoing.body = core::json::write_compact(request.body.get());
      outgoing.headers.push_back({"Content-Type", "application/json", false});
      break;
    case RequestMethod::get: outgoing.method = http::Method::get; break;
  }
  outgoing.headers.push_back({"Authorization", fmt::format("Bearer {}", *token), true});

  auto response = (*client)->send(outgoing, until(deadline, stop));
  if (!response) {
    ApiError error = transport_error(std::move(response.error().text));
    error.stopped = response.error().kind == http::SendError::Kind::stopped;
    return std::unexpected(std::move(error));
  }
  int status = response->status();
  if (status >= 200 && status <= 299) return std::move(*response);

  auto body = response->read_all(until(deadline, stop));
  std::string text = body ? core::unicode::to_valid_utf8(*body) : std::string();
  return std::unexpected(ApiError{core::unicode::take_chars(http::collapse_white_space(text), kExcerptCharacters),
                                  static_cast<std::uint16_t>(status), false});
}

}  // namespace

std::string api_error_text(const ApiError& error) {
  if (error.missing_token) return "no credential to sign it with";
  if (error.status) {
    if (error.message.empty()) return fmt::format("HTTP {}", *error.status);
    return fmt::format("HTTP {}: {}", *error.status, error.message);
  }
  return fmt::format("no answer: {}", error.message);
}

std::expected<http::Response, ApiError> api_request_json(const Request& request, const ApiAccess& access) {
  return send_api(request, access, std::chrono::steady_clock::now() + http_timing().api_wait);
}

std::expected<http::Response, ApiError> api_request_json(const Request& request, const ApiAccess& access,
                                                         std::function<bool()> stop) {
  return send_api(request, access, std::chrono::steady_clock::now() + http_timing().api_wait, stop);
}

std::expected<core::json::Value, ApiError> api_request_blocking(const Request& request, const ApiAccess& access) {
  const Deadline deadline = std::chrono::steady_clock::now() + http_timing().api_wait;
  auto response = send_api(request, access, deadline);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = response->read_all(until(deadline));
  if (!body) return std::unexpected(transport_error(fmt::format("the answer was not JSON: {}", body.error().text)));
  auto value = core::json::parse_value(*body);
  if (!value) return std::unexpected(transport_error(fmt::format("the answer was not JSON: {}", value.error().text())));
  return std::move(*value);
}

}  // namespace vantrel::supervisor
