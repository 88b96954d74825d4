// Turning a stored certificate into the TLS server configuration public connections are
// served with: TLS 1.3 with the library's default suites, TLS 1.2 with forward-secret AEAD
// suites only (tls12_cipher_suites), the library's default groups, no client certificates,
// and the chain with its key. The key's form (PKCS#8, PKCS#1 or SEC1) is recognised from its
// DER, whatever its PEM label says.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace vantrel::supervisor::device_ws {

// The TLS 1.2 suites, in the order the server picks from whatever the client lists: ECDHE
// key exchange (a recorded session stays secret after the key is lost) with AES-GCM or
// ChaCha20-Poly1305, for an ECDSA key and for an RSA key. A client offering only static RSA
// key exchange or CBC suites is refused.
inline constexpr const char* tls12_cipher_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// The configuration, or the reason it cannot be made: "the stored certificate chain has no
// certificates in it", "the stored key file holds no private key", "the stored private key
// could not be read: …", "the certificate and key do not go together: …" or, when the
// library offers none of the TLS 1.2 suites, "the TLS configuration could not be made: …".
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_server_config(
    std::string_view chain_pem, std::string_view key_pem);

}  // namespace vantrel::supervisor::device_ws
