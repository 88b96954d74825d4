#include "game/host/device_link/device_link_config.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

std::optional<std::string> link_required_text(const Value &object, const char *name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string &>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// Trimmed text; none when missing, not text or blank.
std::optional<std::string> link_trimmed_text(const Value &object, const char *name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string &text = found->get_ref<const std::string &>();
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::uint64_t> link_env_milliseconds(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || !core::unicode::is_valid_utf8(value)) return std::nullopt;
  return read_link_milliseconds(value);
}

}  // namespace

std::optional<std::uint64_t> read_link_milliseconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<DeviceSocketConfig> read_device_socket_config(const Value &request) {
  if (!request.is_object()) return std::nullopt;
  auto jwks = link_required_text(request, "jwksUrl");
  auto storage = link_required_text(request, "storageDir");
  auto wireproxy = link_required_text(request, "wireproxyPath");
  auto conf = link_required_text(request, "confPath");
  if (!jwks || !storage || !wireproxy || !conf) return std::nullopt;
  DeviceSocketConfig config;
  config.jwks_url = std::move(*jwks);
  config.storage_dir = std::move(*storage);
  config.wireproxy_path = std::move(*wireproxy);
  config.conf_path = std::move(*conf);
  if (const auto staging = request.find("acmeStaging"); staging != request.end() && staging->is_boolean()) {
    config.acme_staging = staging->get<bool>();
  }
  if (const auto paths = request.find("logPaths"); paths != request.end() && paths->is_array()) {
    for (const Value &path : *paths) {
      if (path.is_string()) config.log_paths.push_back(path.get<std::string>());
    }
  }
  config.renderer_log_path = link_required_text(request, "rendererLogPath");
  return config;
}

std::optional<NativeConfig> read_native_config(const Value &answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto native = answer.find("native_config");
  if (native == answer.end() || !native->is_object()) return std::nullopt;
  auto keys = read_native_tunnel_keys(*native);
  if (!keys) return std::nullopt;
  NativeConfig config;
  config.keys = std::move(*keys);
  config.fqdn = link_trimmed_text(answer, "fqdn");
  config.ws_url = link_trimmed_text(answer, "ws_url");
  const auto version = answer.find("gateway_version");
  config.version_2 = (version != answer.end() && version->is_number() && *version == 2) || config.keys.address;
  const auto tls = answer.find("ws_tls");
  config.device_tls = !(tls != answer.end() && tls->is_string() && tls->get_ref<const std::string &>() == "gateway");
  return config;
}

std::optional<core::tunnel::TunnelSpec> read_native_tunnel_keys(const Value &native) {
  auto private_key = link_trimmed_text(native, "client_privkey");
  auto peer_key = link_trimmed_text(native, "gateway_pubkey");
  auto endpoint = link_trimmed_text(native, "link_address");
  if (!private_key || !peer_key || !endpoint) return std::nullopt;
  core::tunnel::TunnelSpec keys;
  keys.private_key = std::move(*private_key);
  keys.peer_public_key = std::move(*peer_key);
  keys.endpoint = std::move(*endpoint);
  keys.address = link_trimmed_text(native, "address");
  keys.allowed_ips = link_trimmed_text(native, "allowed_ips");
  return keys;
}

Value gateway_link_json() { return Value{{"ws_tls", "gateway"}}; }

core::tunnel::TunnelSpec clone_tunnel_keys(const NativeConfig &config) {
  core::tunnel::TunnelSpec keys = config.keys;
  keys.forwarded_ports.clear();
  return keys;
}

core::tunnel::TunnelSpec device_port_list(core::tunnel::TunnelSpec keys, std::uint16_t tls_port,
                                          bool has_challenge_port, std::uint16_t challenge_port) {
  keys.forwarded_ports = {{8443, tls_port, false}};
  if (has_challenge_port) keys.forwarded_ports.push_back({8080, challenge_port, false});
  return keys;
}

core::tunnel::TunnelSpec gateway_port_list(core::tunnel::TunnelSpec keys, std::uint16_t local_port) {
  keys.forwarded_ports = {{4000, local_port, false}};
  return keys;
}

std::chrono::milliseconds host_link_retry_ms(std::uint64_t attempt) {
  if (const auto configured = link_env_milliseconds("VANTREL_HOST_LINK_RETRY_MS")) {
    // Kept within what the clock's arithmetic can take.
    return std::chrono::milliseconds(std::min<std::uint64_t>(*configured, 1'000'000'000'000ULL));
  }
  static constexpr std::int64_t seconds[] = {30, 60, 120, 300};
  return std::chrono::seconds(seconds[std::min<std::uint64_t>(attempt, 3)]);
}

std::chrono::milliseconds host_link_poll_interval() {
  if (const auto configured = link_env_milliseconds("VANTREL_HOST_LINK_POLL_MS")) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(*configured, 1'000'000'000'000ULL));
  }
  return std::chrono::milliseconds(3'000);
}

Value report_device_link_failed(const std::string &message, std::optional<std::chrono::milliseconds> retry_in) {
  Value event{{"event", "device-link-failed"}, {"message", message}};
  if (retry_in) event["retryInMs"] = retry_in->count();
  return event;
}

Value device_link_event(std::uint16_t port, const std::optional<std::string> &fqdn, bool gateway_tls,
                        const std::optional<std::string> &ws_url) {
  Value event{
      {"event", "device-link"}, {"port", port}, {"fqdn", nullptr}, {"gatewayTls", gateway_tls}, {"wsUrl", nullptr}};
  if (fqdn) event["fqdn"] = *fqdn;
  if (ws_url) event["wsUrl"] = *ws_url;
  return event;
}

}  // namespace vantrel::game::host
