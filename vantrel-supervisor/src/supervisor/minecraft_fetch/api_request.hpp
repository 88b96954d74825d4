// Requests to the product's web service with a bearer token. Nothing here retries: the
// failure record says enough for callers to decide.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/reporting/request.hpp"
#include "supervisor/http/client.hpp"

namespace vantrel::supervisor {

struct ApiAccess {
  // Scheme, host, optional port and path prefix; trailing '/' characters are ignored.
  std::string base_address;
  std::optional<std::string> device_token;
  std::optional<std::string> user_token;

  friend bool operator==(const ApiAccess&, const ApiAccess&) = default;
};

struct ApiError {
  // The client's description of a transport failure, an excerpt of the answer's body for
  // a status failure, or empty.
  std::string message;
  // Present only when the service answered with a status outside 200-299.
  std::optional<std::uint16_t> status;
  // The token the request needs is not held, so nothing was sent.
  bool missing_token = false;
  // The caller's stop question ended the wait before an answer came: the request may have
  // reached the service all the same.
  bool stopped = false;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The error as callers put it into their lines: "no credential to sign it with" when
// nothing was sent; "HTTP {status}: {message}", or "HTTP {status}" with an empty
// message, when the service answered; "no answer: {message}" otherwise.
[[nodiscard]] std::string api_error_text(const ApiError& error);

// The answer, with a status from 200 to 299 and its body still to be read, or the failure.
// Blocks for at most 30 s.
[[nodiscard]] std::expected<http::Response, ApiError> api_request_json(const core::reporting::Request& request,
                                                                       const ApiAccess& access);
// The same, ended within 25 ms once `stop` answers true (an error with `stopped` set).
[[nodiscard]] std::expected<http::Response, ApiError> api_request_json(const core::reporting::Request& request,
                                                                       const ApiAccess& access,
                                                                       std::function<bool()> stop);

// The same, with the answer's whole body read as one JSON value within the same limit.
[[nodiscard]] std::expected<core::json::Value, ApiError> api_request_blocking(const core::reporting::Request& request,
                                                                              const ApiAccess& access);

}  // namespace vantrel::supervisor
