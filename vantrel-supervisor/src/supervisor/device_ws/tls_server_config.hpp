// Turning a stored certificate into the TLS server configuration public connections are
// served with: TLS 1.3 and 1.2 with the library's default suites and groups, no client
// certificates, and the chain with its key. The key's form (PKCS#8, PKCS#1 or SEC1) is
// recognised from its DER, whatever its PEM label says.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace vantrel::supervisor::device_ws {

// The configuration, or the reason it cannot be made: "the stored certificate chain has no
// certificates in it", "the stored key file holds no private key", "the stored private key
// could not be read: …" or "the certificate and key do not go together: …".
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_server_config(
    std::string_view chain_pem, std::string_view key_pem);

}  // namespace vantrel::supervisor::device_ws
