#include "supervisor/device_ws/sign_in/service_requests.hpp"

#include <utility>

namespace vantrel::supervisor::device_ws {

std::string service_url(const DeviceWsShared& server, std::string_view path) {
  std::string_view base = server.config.api_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<ServiceAnswer, std::string> send_service_request(const DeviceWsShared& server, http::Method method,
                                                               std::string url,
                                                               const std::optional<std::string>& bearer,
                                                               std::optional<std::string> json_body) {
  if (!server.http_client.client) return std::unexpected("no HTTP client could be made");
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer, true});
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = std::move(json_body);
  }
  const auto wait = http::Wait::at_most(server.http_client.request_limit.value_or(std::chrono::seconds(15)));
  auto response = server.http_client.client->send(request, wait);
  if (!response) return std::unexpected(response.error().text);
  auto body = response->read_all(wait);
  if (!body) return std::unexpected(body.error().text);
  return ServiceAnswer{response->status(), std::move(*body)};
}

}  // namespace vantrel::supervisor::device_ws
