#include "supervisor/records/seal.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace vantrel::supervisor {
namespace {

constexpr std::size_t kSealDigestSize = 32;

bool seal_update(EVP_MAC_CTX* context, std::string_view part) {
  return EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
}

}  // namespace

std::optional<std::string> record_seal(const RecordKey& key, std::string_view purpose, std::string_view place,
                                       std::string_view record) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  if (!context) return std::nullopt;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) return std::nullopt;
  // Each part ends in a byte the one before it cannot hold, so no two splits of the same
  // bytes seal alike.
  constexpr std::string_view separator("\0", 1);
  for (const std::string_view part : {purpose, place}) {
    if (!seal_update(context.get(), part) || !seal_update(context.get(), separator)) return std::nullopt;
  }
  if (!seal_update(context.get(), record)) return std::nullopt;
  std::array<unsigned char, kSealDigestSize> digest{};
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  std::string text;
  for (const unsigned char byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

bool record_seal_matches(const RecordKey& key, std::string_view purpose, std::string_view place,
                         std::string_view record, std::string_view seal) {
  const auto expected = record_seal(key, purpose, place, record);
  return expected && seal.size() == expected->size() &&
         CRYPTO_memcmp(seal.data(), expected->data(), expected->size()) == 0;
}

}  // namespace vantrel::supervisor
