// Requests of the device WebSocket server to the product's web service and its key set:
// one call, one whole answer. They wait for the network, so they run on blocking threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/device_ws/runtime/shared_state.hpp"
#include "supervisor/http/client.hpp"

namespace vantrel::supervisor::device_ws {

struct ServiceAnswer {
  int status = 0;
  std::string body;
};

// The configured web service address without its trailing "/" characters, then `path`.
[[nodiscard]] std::string service_url(const DeviceWsShared& server, std::string_view path);

// Sends through the server's client within its request limit, with "Authorization: Bearer
// {bearer}" when given and a JSON body when given. Error: the client's text.
[[nodiscard]] std::expected<ServiceAnswer, std::string> send_service_request(const DeviceWsShared& server,
                                                                             http::Method method, std::string url,
                                                                             const std::optional<std::string>& bearer,
                                                                             std::optional<std::string> json_body = {});

[[nodiscard]] inline bool status_is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace vantrel::supervisor::device_ws
