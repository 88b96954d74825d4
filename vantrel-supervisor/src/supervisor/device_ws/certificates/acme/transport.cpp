#include "supervisor/device_ws/certificates/acme/transport.hpp"

#include <utility>

#include "supervisor/device_ws/runtime/async_runtime.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

constexpr std::chrono::milliseconds acme_request_limit{30'000};

http::Wait acme_exchange_wait(const AcmeTransport &transport) {
  if (transport.request_limit) return http::Wait::at_most(*transport.request_limit);
  return http::Wait{};
}

}  // namespace

std::optional<std::string> AcmeHttpResponse::header(std::string_view name) const {
  const auto value = response_->header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

boost::asio::awaitable<std::expected<std::string, std::string>> AcmeHttpResponse::body() {
  std::move_only_function<std::expected<std::string, std::string>()> job =
      [response = response_, wait = wait_]() -> std::expected<std::string, std::string> {
    auto all = response->read_all(wait);
    if (!all) return std::unexpected(std::move(all.error().text));
    return std::move(*all);
  };
  auto outcome = co_await device_ws_spawn_task(std::move(job));
  if (!outcome) co_return std::unexpected(std::move(outcome.error().text));
  co_return std::move(*outcome);
}

std::shared_ptr<AcmeTransport> new_acme_http_client() {
  auto transport = std::make_shared<AcmeTransport>();
  // The limit belongs to each exchange rather than to the client, so the one
  // setting that could make the build fail is the library itself; a second try
  // is still made with the defaults, as the limit's absence must never cost the
  // order.
  if (auto client = http::Client::build(http::ClientSettings{})) {
    transport->client = std::move(*client);
    transport->request_limit = acme_request_limit;
  } else if (auto plain = http::Client::build(http::ClientSettings{})) {
    transport->client = std::move(*plain);
  } else {
    transport->setup_failure = std::move(plain.error());
  }
  return transport;
}

boost::asio::awaitable<std::expected<AcmeHttpResponse, std::string>> acme_http_request(
    std::shared_ptr<AcmeTransport> transport, AcmeHttpRequest request) {
  if (!transport->client) co_return std::unexpected(transport->setup_failure);
  http::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = std::move(request.uri);
  outgoing.headers = std::move(request.headers);
  outgoing.body = std::move(request.body);
  const http::Wait wait = acme_exchange_wait(*transport);
  std::move_only_function<std::expected<std::shared_ptr<http::Response>, std::string>()> job =
      [client = transport->client, outgoing = std::move(outgoing),
       wait]() -> std::expected<std::shared_ptr<http::Response>, std::string> {
    auto response = client->send(outgoing, wait);
    if (!response) return std::unexpected(std::move(response.error().text));
    return std::make_shared<http::Response>(std::move(*response));
  };
  auto outcome = co_await device_ws_spawn_task(std::move(job));
  if (!outcome) co_return std::unexpected(std::move(outcome.error().text));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return AcmeHttpResponse(std::move(**outcome), wait);
}

}  // namespace vantrel::supervisor::device_ws
