#include "supervisor/device_ws/sign_in/token_verifier.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/json/parse.hpp"
#include "core/text/base64_digit.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using core::json::Value;

std::shared_ptr<EVP_PKEY> rsa_public_key(const std::string& modulus, const std::string& exponent) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr),
      &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()), static_cast<int>(exponent.size()), nullptr),
      &BN_free);
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return std::shared_ptr<EVP_PKEY>(made, &EVP_PKEY_free);
}

bool rs256_signature_holds(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// The three dot-separated parts of a compact token.
std::optional<std::array<std::string_view, 3>> token_parts(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return std::array{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

std::expected<Value, std::string> decode_json_part(std::string_view part, std::string_view what) {
  const auto bytes = base64url_decode(part);
  if (!bytes) return std::unexpected(fmt::format("the token's {} is not base64url", what));
  auto value = core::json::parse_value(*bytes);
  if (!value) return std::unexpected(fmt::format("the token's {} is not JSON: {}", what, value.error().text()));
  if (!value->is_object()) return std::unexpected(fmt::format("the token's {} is not a JSON object", what));
  return std::move(*value);
}

std::unexpected<std::string> not_verified(std::string_view why) {
  return std::unexpected(fmt::format("the token did not verify: {}", why));
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int digit = core::base64_digit(c, '-', '_');
    if (digit < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

std::expected<SigningKeySet, std::string> signing_keys_from_body(std::string_view body) {
  const auto document = core::json::parse_value(body);
  if (!document) return std::unexpected("the signing keys were not JSON: " + document.error().text());
  SigningKeySet keys;
  const auto list = document->is_object() ? document->find("keys") : document->end();
  if (document->is_object() && list != document->end() && list->is_array()) {
    for (const Value& entry : *list) {
      if (!entry.is_object()) continue;
      const auto kid = entry.find("kid");
      const auto n = entry.find("n");
      const auto e = entry.find("e");
      if (kid == entry.end() || n == entry.end() || e == entry.end() || !kid->is_string() || !n->is_string() ||
          !e->is_string()) {
        continue;
      }
      const auto modulus = base64url_decode(n->get_ref<const std::string&>());
      const auto exponent = base64url_decode(e->get_ref<const std::string&>());
      if (!modulus || !exponent) continue;
      auto key = rsa_public_key(*modulus, *exponent);
      if (!key) continue;
      keys.insert_or_assign(kid->get<std::string>(), SigningKey{std::move(key)});
    }
  }
  if (keys.empty()) return std::unexpected("the signing key set was empty");
  return keys;
}

std::expected<Value, std::string> decode_token_header(std::string_view token) {
  const auto parts = token_parts(token);
  if (!parts) return std::unexpected("the token is not three parts separated by dots");
  return decode_json_part((*parts)[0], "header");
}

std::optional<std::string> token_key_id(const Value& header) {
  const auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) return std::nullopt;
  return kid->get<std::string>();
}

std::expected<std::string, std::string> verify_token_with_key(std::string_view token, const SigningKey& key,
                                                              std::chrono::system_clock::time_point now) {
  const auto parts = token_parts(token);
  if (!parts) return not_verified("the token is not three parts separated by dots");
  const auto header = decode_json_part((*parts)[0], "header");
  if (!header) return not_verified(header.error());
  const auto algorithm = header->find("alg");
  if (algorithm == header->end() || !algorithm->is_string() || algorithm->get_ref<const std::string&>() != "RS256") {
    return not_verified("the token is not signed with RS256");
  }
  const auto signature = base64url_decode((*parts)[2]);
  if (!signature) return not_verified("the token's signature is not base64url");
  const std::string_view signed_part = token.substr(0, (*parts)[0].size() + 1 + (*parts)[1].size());
  if (!key.key || !rs256_signature_holds(key.key.get(), signed_part, *signature)) {
    return not_verified("the signature does not match");
  }
  const auto claims = decode_json_part((*parts)[1], "claims");
  if (!claims) return not_verified(claims.error());
  const auto expiry = claims->find("exp");
  if (expiry == claims->end() || !expiry->is_number()) return not_verified("the token has no expiry");
  const double seconds_now =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (expiry->get<double>() < seconds_now - static_cast<double>(token_expiry_leeway.count())) {
    return not_verified("the token has expired");
  }
  const auto party = claims->find("azp");
  if (party == claims->end() || !party->is_string() || party->get_ref<const std::string&>() != expected_token_party) {
    const std::string named =
        party != claims->end() && party->is_string() ? party->get<std::string>() : std::string("(nothing)");
    return std::unexpected(fmt::format("the token was minted for {} rather than {}", named, expected_token_party));
  }
  const auto subject = claims->find("sub");
  return subject != claims->end() && subject->is_string() ? subject->get<std::string>() : std::string("(unknown)");
}

}  // namespace vantrel::supervisor::device_ws
