// A stand-in for the web service's token issuer in tests: an RSA key made with OpenSSL at
// test time, its JWKS entry, and compact RS256 tokens signed with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace vantrel::test {

// Unpadded URL-safe base64.
[[nodiscard]] std::string base64url(std::string_view bytes);

class JwtIssuer {
 public:
  explicit JwtIssuer(std::string kid);

  [[nodiscard]] const std::string& kid() const { return kid_; }
  // {"kty":"RSA","kid":…,"n":…,"e":…}
  [[nodiscard]] nlohmann::json jwk() const;
  // Signs the header (with "alg":"RS256" and this key's "kid" unless `header` says
  // otherwise) and the claims.
  [[nodiscard]] std::string sign(const nlohmann::json& claims, nlohmann::json header = nlohmann::json::object()) const;
  // A token for "vantrel" with that subject, expiring `expires_in` from now.
  [[nodiscard]] std::string token(std::string_view subject,
                                  std::chrono::seconds expires_in = std::chrono::hours(1)) const;

 private:
  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Seconds since the epoch, now.
[[nodiscard]] long long unix_now();

}  // namespace vantrel::test
