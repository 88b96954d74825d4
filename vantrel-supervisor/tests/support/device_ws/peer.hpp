// Peers for device WebSocket server tests that are independent of the server's own
// WebSocket layer: Node's WebSocket client, and curl for a plain HTTP request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::test {

// Runs Node's WebSocket client against ws://127.0.0.1:port/, sending `messages` once open,
// until the connection closes; the events it printed, one JSON object each.
[[nodiscard]] std::vector<nlohmann::json> run_node_peer(std::uint16_t port,
                                                        const std::vector<std::string>& messages = {});

// Runs the TLS probe (Node's net and tls) against the public listener: `prefix` is written
// first on the bare socket, then TLS and an upgrade follow. With `hold_ms`, the connection
// stays that long after its upgrade and then sends "{". The events it printed.
[[nodiscard]] std::vector<nlohmann::json> run_tls_probe(std::uint16_t port, const std::string& prefix,
                                                        std::optional<int> hold_ms = std::nullopt);

struct CurlResult {
  int exit_code = -1;
  std::string output;
};

// curl's plain GET of http://127.0.0.1:port/ (body and curl's own error text).
[[nodiscard]] CurlResult curl_get(std::uint16_t port);

}  // namespace vantrel::test
