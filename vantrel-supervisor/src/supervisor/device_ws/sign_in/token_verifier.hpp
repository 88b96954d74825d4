// Checking a browser's JSON Web Token on this computer: RS256 signatures against the web
// service's published RSA keys, the expiry with a minute of leeway, and the party the token
// was minted for. Own code on OpenSSL.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vantrel::supervisor::device_ws {

// The party every accepted token must name in "azp": the product's own client.
inline constexpr std::string_view expected_token_party = "vantrel";
// How far past its "exp" a token is still accepted.
inline constexpr std::chrono::seconds token_expiry_leeway{60};

// An RSA public key of the web service.
struct SigningKey {
  std::shared_ptr<EVP_PKEY> key;
};

// By key id.
using SigningKeySet = std::map<std::string, SigningKey>;

// Unpadded URL-safe base64; nothing for an "=" or any other character outside it.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

// The key set of a JWKS body: every object member of "keys" with text "kid", "n" and "e"
// that decode to an RSA key. Errors: "the signing keys were not JSON: …", "the signing
// key set was empty".
[[nodiscard]] std::expected<SigningKeySet, std::string> signing_keys_from_body(std::string_view body);

// The token's header, decoded from its first part. Error: why it is no token.
[[nodiscard]] std::expected<core::json::Value, std::string> decode_token_header(std::string_view token);

// The header's "kid" when it is a text.
[[nodiscard]] std::optional<std::string> token_key_id(const core::json::Value& header);

// The subject ("(unknown)" without a text "sub") of a token that the key signed with
// RS256, that has not expired beyond the leeway at `now`, and that names the expected
// party; otherwise the reason ("the token did not verify: …", "the token was minted for
// … rather than vantrel").
[[nodiscard]] std::expected<std::string, std::string> verify_token_with_key(std::string_view token,
                                                                            const SigningKey& key,
                                                                            std::chrono::system_clock::time_point now);

}  // namespace vantrel::supervisor::device_ws
