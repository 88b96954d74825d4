// What a device link is made of before anything runs: the `device-link`
// request's settings, the tunnel parameters the web service provisions, the
// tunnel's forwarded ports in either TLS mode, the retry and poll periods, and
// the events clients get.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/net/tunnel.hpp"

namespace vantrel::game::host {

// The `device-link` request's settings.
struct DeviceSocketConfig {
  std::string jwks_url;
  std::string storage_dir;
  std::string wireproxy_path;
  std::string conf_path;
  bool acme_staging = false;
  std::vector<std::string> log_paths;
  std::optional<std::string> renderer_log_path;
};

// None when a required text is missing, not a string or empty.
[[nodiscard]] std::optional<DeviceSocketConfig> read_device_socket_config(const core::json::Value &request);

// The link's tunnel parameters from a `link_up` poll answer.
struct NativeConfig {
  core::tunnel::TunnelSpec keys;  // key fields only, no ports
  std::optional<std::string> fqdn;
  std::optional<std::string> ws_url;
  bool version_2 = false;
  bool device_tls = true;
};

[[nodiscard]] std::optional<NativeConfig> read_native_config(const core::json::Value &answer);

// The key fields of a `native_config` object, each trimmed; none when a key or
// the gateway's address is missing or blank.
[[nodiscard]] std::optional<core::tunnel::TunnelSpec> read_native_tunnel_keys(const core::json::Value &native);

// {"ws_tls":"gateway"}
[[nodiscard]] core::json::Value gateway_link_json();

[[nodiscard]] core::tunnel::TunnelSpec clone_tunnel_keys(const NativeConfig &config);
// Public 8443 to the TLS port; public 8080 to the challenge port when there is
// one and the link has a host name.
[[nodiscard]] core::tunnel::TunnelSpec device_port_list(core::tunnel::TunnelSpec keys, std::uint16_t tls_port,
                                                        bool has_challenge_port, std::uint16_t challenge_port);
// Public 4000 to the local port.
[[nodiscard]] core::tunnel::TunnelSpec gateway_port_list(core::tunnel::TunnelSpec keys, std::uint16_t local_port);

// `VANTREL_HOST_LINK_RETRY_MS` when it is a number, else 30, 60, 120 and then
// 300 s.
[[nodiscard]] std::chrono::milliseconds host_link_retry_ms(std::uint64_t attempt);
// `VANTREL_HOST_LINK_POLL_MS` when it is a number, else 3 s.
[[nodiscard]] std::chrono::milliseconds host_link_poll_interval();

// A decimal count of milliseconds: an optional "+", digits only, no overflow.
[[nodiscard]] std::optional<std::uint64_t> read_link_milliseconds(std::string_view text);

[[nodiscard]] core::json::Value report_device_link_failed(const std::string &message,
                                                          std::optional<std::chrono::milliseconds> retry_in);
[[nodiscard]] core::json::Value device_link_event(std::uint16_t port, const std::optional<std::string> &fqdn,
                                                  bool gateway_tls, const std::optional<std::string> &ws_url);

}  // namespace vantrel::game::host
