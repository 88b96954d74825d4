// The configuration text of the WireGuard proxy program that runs every tunnel: written
// whole from a `TunnelSpec`, or rekeyed in place keeping everything else; and the program's
// routine log lines, which are not worth showing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::tunnel {

struct ForwardedPort {
  std::uint16_t public_port = 0;  // where the proxy listens inside the tunnel
  std::uint16_t local_port = 0;   // on 127.0.0.1
  bool udp = false;

  friend bool operator==(const ForwardedPort&, const ForwardedPort&) = default;
};

struct TunnelSpec {
  std::string private_key;
  std::string peer_public_key;
  std::string endpoint;                    // the gateway's address and port
  std::optional<std::string> address;      // none: "10.0.0.2/24"
  std::optional<std::string> allowed_ips;  // none: "10.0.0.1/32"
  std::vector<ForwardedPort> forwarded_ports;
};

// "[Interface]", "[Peer]" and one server tunnel section per forwarded port, every line
// ending in a line feed. A value holding a control character is written empty, so no
// value can break a line.
[[nodiscard]] std::string write_wireproxy_config(const TunnelSpec& spec);

// The text with the keys, endpoint and addresses of its first interface and first peer
// section replaced, every other line byte for byte as it was; nothing when the text has
// no interface section, no peer section, or no public key in its peer section. The
// `TunnelSpec`'s forwarded ports are not used.
[[nodiscard]] std::optional<std::string> rekey_tunnel_config(std::string_view text, const TunnelSpec& spec);

// True for the program's routine debug lines about keepalives and handshakes.
[[nodiscard]] bool classify_tunnel_log_line(std::string_view line);

}  // namespace vantrel::core::tunnel
