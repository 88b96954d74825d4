#include "support/jwt_issuer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

namespace vantrel::test {
namespace {

std::string big_number_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error("no RSA parameter");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return bytes;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) text.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return text;
}

JwtIssuer::JwtIssuer(std::string kid) : kid_(std::move(kid)) {
  EVP_PKEY* made = EVP_RSA_gen(2048);
  if (made == nullptr) throw std::runtime_error("no RSA key");
  key_.reset(made, &EVP_PKEY_free);
}

nlohmann::json JwtIssuer::jwk() const {
  return nlohmann::json{{"kty", "RSA"},
                        {"kid", kid_},
                        {"n", base64url(big_number_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
                        {"e", base64url(big_number_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E))}};
}

std::string JwtIssuer::sign(const nlohmann::json& claims, nlohmann::json header) const {
  if (!header.contains("alg")) header["alg"] = "RS256";
  if (!header.contains("kid")) header["kid"] = kid_;
  const std::string signed_part = base64url(header.dump()) + "." + base64url(claims.dump());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signed_part.data()),
                     signed_part.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  signature.resize(length);
  return signed_part + "." + base64url(signature);
}

std::string JwtIssuer::token(std::string_view subject, std::chrono::seconds expires_in) const {
  return sign({{"sub", subject}, {"azp", "vantrel"}, {"exp", unix_now() + expires_in.count()}});
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vantrel::test
