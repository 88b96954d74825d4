#include "supervisor/device_ws/tls/server_config.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>

#include "supervisor/device_ws/tls/pem_blocks.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

// The library's text for its most recent error, and an empty error queue after it.
std::string openssl_error_text(std::string_view otherwise) {
  const unsigned long error = ERR_peek_last_error();
  std::string text;
  if (error != 0) {
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    const char* reason = ERR_reason_error_string(error);
    text = reason != nullptr ? reason : buffer;
  }
  ERR_clear_error();
  return text.empty() ? std::string(otherwise) : text;
}

// The server's order decides a TLS 1.2 suite; TLS 1.3, whose suites are all forward-secret
// AEAD ones, keeps the client's, as the library does by default. The choice is made per
// connection, from the versions its hello offers, before the version and suite are picked.
int pick_suite_order(SSL* ssl, int*, void*) {
  const unsigned char* versions = nullptr;
  std::size_t length = 0;
  bool offers_tls13 = false;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &versions, &length) == 1 && length > 0) {
    const std::size_t listed = std::min<std::size_t>(versions[0], length - 1);
    for (std::size_t at = 1; at + 1 <= listed; at += 2) {
      if (versions[at] == 0x03 && versions[at + 1] == 0x04) offers_tls13 = true;
    }
  }
  if (offers_tls13) {
    SSL_clear_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_server_config(
    std::string_view chain_pem, std::string_view key_pem) {
  const auto chain = parse_pem_blocks(chain_pem, "CERTIFICATE");
  if (chain.empty()) return std::unexpected(std::string("the stored certificate chain has no certificates in it"));
  std::vector<std::string> key_blocks;
  for (const char* label : {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY"}) {
    key_blocks = parse_pem_blocks(key_pem, label);
    if (!key_blocks.empty()) break;
  }
  if (key_blocks.empty()) return std::unexpected(std::string("the stored key file holds no private key"));

  ERR_clear_error();
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_blocks.front().data());
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_blocks.front().size())));
  if (!key) {
    return std::unexpected(
        fmt::format("the stored private key could not be read: {}", openssl_error_text("the key is in no known form")));
  }

  auto refused = [](std::string_view what) {
    return std::unexpected(fmt::format("the certificate and key do not go together: {}", openssl_error_text(what)));
  };
  auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = config->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_cipher_list(native, tls12_cipher_suites) != 1) {
    return std::unexpected(fmt::format("the TLS configuration could not be made: {}",
                                       openssl_error_text("no TLS 1.2 suite is available")));
  }
  SSL_CTX_set_client_hello_cb(native, pick_suite_order, nullptr);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(chain[i].data());
    std::unique_ptr<X509, CertificateFree> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(chain[i].size())));
    if (!certificate) return refused("a certificate of the chain could not be read");
    const int added = i == 0 ? SSL_CTX_use_certificate(native, certificate.get())
                             : SSL_CTX_add1_chain_cert(native, certificate.get());
    if (added != 1) return refused("the chain was refused");
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return refused("key values mismatch");
  }
  ERR_clear_error();
  return config;
}

}  // namespace vantrel::supervisor::device_ws
