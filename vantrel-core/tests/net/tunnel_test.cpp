#include "core/net/tunnel.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::tunnel {
namespace {

TunnelSpec plain_spec() {
  TunnelSpec spec;
  spec.private_key = "cHJpdmF0ZQ==";
  spec.peer_public_key = "cHVibGlj";
  spec.endpoint = "gw.example.net:51820";
  return spec;
}

TEST(WireproxyConfig, WritesTheSectionsInOrder) {
  EXPECT_EQ(write_wireproxy_config(plain_spec()),
            "[Interface]\n"
            "PrivateKey = cHJpdmF0ZQ==\n"
            "Address = 10.0.0.2/24\n"
            "MTU = 1280\n"
            "\n"
            "[Peer]\n"
            "PublicKey = cHVibGlj\n"
            "Endpoint = gw.example.net:51820\n"
            "AllowedIPs = 10.0.0.1/32\n"
            "PersistentKeepalive = 30\n");

  TunnelSpec spec = plain_spec();
  spec.address = "10.9.0.7/32";
  spec.allowed_ips = "10.9.0.1/32";
  spec.forwarded_ports = {{8443, 41000, false}, {19132, 19133, true}};
  EXPECT_EQ(write_wireproxy_config(spec),
            "[Interface]\n"
            "PrivateKey = cHJpdmF0ZQ==\n"
            "Address = 10.9.0.7/32\n"
            "MTU = 1280\n"
            "\n"
            "[Peer]\n"
            "PublicKey = cHVibGlj\n"
            "Endpoint = gw.example.net:51820\n"
            "AllowedIPs = 10.9.0.1/32\n"
            "PersistentKeepalive = 30\n"
            "\n"
            "[TCPServerTunnel]\n"
            "ListenPort = 8443\n"
            "Target = 127.0.0.1:41000\n"
            "\n"
            "[UDPServerTunnel]\n"
            "ListenPort = 19132\n"
            "Target = 127.0.0.1:19133\n");
}

TEST(WireproxyConfig, ValuesWithControlCharactersAreWrittenEmpty) {
  struct Case {
    std::string endpoint;
    std::string line;
  };
  const Case cases[] = {
      {"gw:1\nPrivateKey = stolen", "Endpoint = \n"},
      {"gw:1\r", "Endpoint = \n"},
      {std::string("gw\0:1", 5), "Endpoint = \n"},
      {"gw\x7f:1", "Endpoint = \n"},
      {"gw\xC2\x85:1", "Endpoint = \n"},  // U+0085, a C1 control
      {"g\xC3\xA9w:1", "Endpoint = g\xC3\xA9w:1\n"},
  };
  for (const auto& c : cases) {
    TunnelSpec spec = plain_spec();
    spec.endpoint = c.endpoint;
    const std::string text = write_wireproxy_config(spec);
    EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("stolen"), std::string::npos);
  }
}

TEST(WireproxyConfig, RekeyingKeepsEverythingButTheKeys) {
  const std::string current =
      "# written by the runner\n"
      "[Interface]\n"
      "  PrivateKey=old-private\r\n"
      "Address = 10.0.0.5/24\n"
      "MTU = 1280\n"
      "\n"
      "[Peer]\n"
      "PublicKey = old-public\n"
      "Endpoint = old.example:1\n"
      "AllowedIPs = 10.0.0.9/32\n"
      "publickey = other case stays\n"
      "PersistentKeepalive = 30\n"
      "\n"
      "[TCPServerTunnel]\n"
      "ListenPort = 8443\n"
      "Target = 127.0.0.1:41000\n"
      "\n"
      "[Peer]\n"
      "PublicKey = second-peer-stays\n"
      "[Interface]\n"
      "PrivateKey = second-interface-stays";
  TunnelSpec spec = plain_spec();
  spec.forwarded_ports = {{1, 2, true}};
  const auto rekeyed = rekey_tunnel_config(current, spec);
  ASSERT_TRUE(rekeyed);
  EXPECT_EQ(*rekeyed,
            "# written by the runner\n"
            "[Interface]\n"
            "PrivateKey = cHJpdmF0ZQ==\n"
            "Address = 10.0.0.2/24\n"
            "MTU = 1280\n"
            "\n"
            "[Peer]\n"
            "PublicKey = cHVibGlj\n"
            "Endpoint = gw.example.net:51820\n"
            "AllowedIPs = 10.0.0.1/32\n"
            "publickey = other case stays\n"
            "PersistentKeepalive = 30\n"
            "\n"
            "[TCPServerTunnel]\n"
            "ListenPort = 8443\n"
            "Target = 127.0.0.1:41000\n"
            "\n"
            "[Peer]\n"
            "PublicKey = second-peer-stays\n"
            "[Interface]\n"
            "PrivateKey = second-interface-stays");
  // Already up to date: the same text comes back.
  EXPECT_EQ(rekey_tunnel_config(*rekeyed, spec), *rekeyed);
  // The last line without a line feed stays without one when replaced.
  EXPECT_EQ(rekey_tunnel_config("[Interface]\n[Peer]\nPublicKey = x", spec),
            "[Interface]\n[Peer]\nPublicKey = cHVibGlj");

  const std::string_view unsuitable[] = {
      "[Peer]\nPublicKey = x\n",                              // no interface
      "[Interface]\nPrivateKey = x\n",                        // no peer
      "[Interface]\nPrivateKey = x\n[Peer]\nEndpoint = y\n",  // no public key in the peer
      "[Interface]\n[Other]\nPublicKey = x\n",                // public key outside the peer
      "",
  };
  for (auto text : unsuitable) EXPECT_FALSE(rekey_tunnel_config(text, spec)) << text;
}

TEST(WireproxyConfig, RoutineLogLines) {
  struct Case {
    std::string_view line;
    bool routine;
  };
  const Case cases[] = {
      {"DEBUG: 2024/01/01 peer(abc) - Receiving keepalive packet", true},
      {"DEBUG: peer(abc) - Received handshake initiation \t ", true},
      {"x DEBUG: peer(abc) - Sending handshake response", true},
      {"DEBUG: peer(abc) Receiving keepalive packet", false},
      {"ERROR: peer(abc) - Handshake did not complete after 5 seconds, retrying (try 2)", false},
      {"Handshake did not complete after 5 seconds", false},
      {"DEBUG: peer(abc) - Sending keepalive packet, and more", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tunnel_log_line(c.line), c.routine) << c.line;
}

}  // namespace
}  // namespace vantrel::core::tunnel
