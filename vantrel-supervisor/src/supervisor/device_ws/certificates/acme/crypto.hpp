// The cryptography of the ACME protocol, on OpenSSL: P-256 keys (made fresh, or
// read from and written as PKCS#8), their JSON Web Key and its thumbprint,
// ES256 signatures in the JSON Web Signature form (r and s, 32 bytes each), and
// the certificate request for one DNS name.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

struct evp_pkey_st;

namespace vantrel::supervisor::device_ws {

// Base64 with the URL alphabet and no padding (RFC 4648 section 5).
[[nodiscard]] std::string base64url(std::string_view bytes);
// The bytes, or nothing when the text holds "=" or a character outside that
// alphabet.
[[nodiscard]] std::expected<std::string, std::string> from_base64url(std::string_view text);

class AcmeKey {
 public:
  // A new P-256 key. The error is the library's text.
  [[nodiscard]] static std::expected<AcmeKey, std::string> generate();
  // A P-256 key from PKCS#8 DER. The error says why it is no usable key.
  [[nodiscard]] static std::expected<AcmeKey, std::string> from_pkcs8(std::string_view der);

  [[nodiscard]] std::string pkcs8_der() const;
  [[nodiscard]] std::string pkcs8_pem() const;
  // {"crv":"P-256","kty":"EC","x":…,"y":…}
  [[nodiscard]] core::json::Value jwk() const;
  // The base64url SHA-256 of the key's JWK in its canonical form (RFC 7638).
  [[nodiscard]] std::string thumbprint() const;
  // The ES256 signature of `data`: r then s, 32 bytes each.
  [[nodiscard]] std::expected<std::string, std::string> sign(std::string_view data) const;
  // A PKCS#10 request (DER) with an empty subject and `name` as its one DNS
  // name, signed with this key (SHA-256).
  [[nodiscard]] std::expected<std::string, std::string> certificate_request(const std::string &name) const;

 private:
  explicit AcmeKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace vantrel::supervisor::device_ws
