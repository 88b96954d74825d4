#include "core/net/tunnel.hpp"

#include <array>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::tunnel {
namespace {

constexpr std::string_view kDefaultAddress = "10.0.0.2/24";
constexpr std::string_view kDefaultAllowedIps = "10.0.0.1/32";

// The value, or nothing when it holds a control character (C0, DEL or C1).
std::string_view tunnel_guarded(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const auto decoded = unicode::decode_at(value, i);
    const char32_t c = decoded.scalar;
    if (decoded.valid && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return {};
    i += decoded.length;
  }
  return value;
}

void tunnel_line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(" = ");
  out.append(value);
  out.push_back('\n');
}

enum class TunnelSection { none, interface, peer };

}  // namespace

std::string write_wireproxy_config(const TunnelSpec& spec) {
  std::string out = "[Interface]\n";
  tunnel_line(out, "PrivateKey", tunnel_guarded(spec.private_key));
  tunnel_line(out, "Address", spec.address ? tunnel_guarded(*spec.address) : kDefaultAddress);
  tunnel_line(out, "MTU", "1280");
  out.append("\n[Peer]\n");
  tunnel_line(out, "PublicKey", tunnel_guarded(spec.peer_public_key));
  tunnel_line(out, "Endpoint", tunnel_guarded(spec.endpoint));
  tunnel_line(out, "AllowedIPs", spec.allowed_ips ? tunnel_guarded(*spec.allowed_ips) : kDefaultAllowedIps);
  tunnel_line(out, "PersistentKeepalive", "30");
  for (const auto& port : spec.forwarded_ports) {
    out.append(port.udp ? "\n[UDPServerTunnel]\n" : "\n[TCPServerTunnel]\n");
    tunnel_line(out, "ListenPort", std::to_string(port.public_port));
    tunnel_line(out, "Target", fmt::format("127.0.0.1:{}", port.local_port));
  }
  return out;
}

std::optional<std::string> rekey_tunnel_config(std::string_view text, const TunnelSpec& spec) {
  const std::string_view address = spec.address ? tunnel_guarded(*spec.address) : kDefaultAddress;
  const std::string_view allowed_ips = spec.allowed_ips ? tunnel_guarded(*spec.allowed_ips) : kDefaultAllowedIps;
  std::string out;
  out.reserve(text.size());
  TunnelSection section = TunnelSection::none;
  bool interface_seen = false;
  bool peer_seen = false;
  bool public_key_replaced = false;

  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const bool has_feed = feed != std::string_view::npos;
    const std::string_view line = text.substr(start, has_feed ? feed - start + 1 : std::string_view::npos);
    start = has_feed ? feed + 1 : text.size();
    const std::string_view trimmed = unicode::trim_white_space(line);

    if (trimmed.starts_with('[')) {
      if (trimmed == "[Peer]" && !peer_seen) {
        section = TunnelSection::peer;
        peer_seen = true;
      } else if (trimmed == "[Interface]" && !interface_seen) {
        section = TunnelSection::interface;
        interface_seen = true;
      } else {
        section = TunnelSection::none;
      }
      out.append(line);
      continue;
    }

    const std::string_view key = unicode::trim_white_space(trimmed.substr(0, trimmed.find('=')));
    std::optional<std::string_view> value;
    if (section == TunnelSection::peer) {
      if (key == "PublicKey") {
        value = tunnel_guarded(spec.peer_public_key);
        public_key_replaced = true;
      } else if (key == "Endpoint") {
        value = tunnel_guarded(spec.endpoint);
      } else if (key == "AllowedIPs") {
        value = allowed_ips;
      }
    } else if (section == TunnelSection::interface) {
      if (key == "PrivateKey") {
        value = tunnel_guarded(spec.private_key);
      } else if (key == "Address") {
        value = address;
      }
    }
    if (!value) {
      out.append(line);
      continue;
    }
    out.append(key);
    out.append(" = ");
    out.append(*value);
    if (has_feed) out.push_back('\n');
  }
  if (!interface_seen || !peer_seen || !public_key_replaced) return std::nullopt;
  return out;
}

bool classify_tunnel_log_line(std::string_view line) {
  const std::size_t debug = line.find("DEBUG: ");
  if (debug == std::string_view::npos) return false;
  const std::string_view rest = unicode::trim_end(line.substr(debug));
  if (rest.find(" - ") == std::string_view::npos) return false;
  constexpr std::array<std::string_view, 6> kRoutine{
      "Sending keepalive packet",      "Receiving keepalive packet", "Sending handshake initiation",
      "Received handshake initiation", "Sending handshake response", "Received handshake response",
  };
  for (std::string_view ending : kRoutine) {
    if (rest.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace vantrel::core::tunnel
