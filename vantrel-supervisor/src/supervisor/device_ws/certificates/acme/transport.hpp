// The HTTP transport of the ACME client: every request of one ordering attempt
// goes through one of the program's HTTP clients, each exchange (connecting up
// to the end of the body) limited to 30 s. Requests are sent as given and
// answers handed back as they came; statuses, problem documents and nonces are
// the ACME client's business.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "supervisor/http/client.hpp"

namespace vantrel::supervisor::device_ws {

struct AcmeTransport {
  // Null only when no HTTP client could be set up on this computer; every
  // request then fails with `setup_failure`.
  std::shared_ptr<http::Client> client;
  std::string setup_failure;
  // Unset when the client with the limit could not be built and one with
  // defaults is used.
  std::optional<std::chrono::milliseconds> request_limit;
};

struct AcmeHttpRequest {
  http::Method method = http::Method::get;
  std::string uri;
  std::vector<http::Header> headers;  // appended in order, repeated names included
  std::string body;
};

// An answer whose head has arrived; the body is read when asked for.
class AcmeHttpResponse {
 public:
  AcmeHttpResponse(std::shared_ptr<http::Response> response, http::Wait wait)
      : response_(std::move(response)), wait_(std::move(wait)) {}

  [[nodiscard]] int status() const { return response_->status(); }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The whole body, within what is left of the exchange's limit. The error is
  // the HTTP client's text.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> body();

 private:
  std::shared_ptr<http::Response> response_;
  http::Wait wait_;
};

// One transport per ordering attempt.
[[nodiscard]] std::shared_ptr<AcmeTransport> new_acme_http_client();

// Sends the request on a blocking thread of the server's runtime, so no worker
// waits on the network. The error is the HTTP client's text.
[[nodiscard]] boost::asio::awaitable<std::expected<AcmeHttpResponse, std::string>> acme_http_request(
    std::shared_ptr<AcmeTransport> transport, AcmeHttpRequest request);

}  // namespace vantrel::supervisor::device_ws
