// Ed25519 signature verification in its strict form (RFC 8032): a canonical scalar, no
// small-order point as R or as the key, a canonical key, and the cofactorless check that
// [S]B - [k]A encodes to the signature's R. Strictness keeps one signed manifest from
// having a second valid signature and keeps a crafted key from validating anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantrel::core::bundle {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Why the 32 bytes are no point of the curve (x² = (y² - 1) / (d y² + 1) mod 2^255 - 19 has
// no root), or none when they decode. A key that decodes may still be refused by
// `ed25519_verify_strict` (non-canonical, small order).
[[nodiscard]] std::optional<std::string> ed25519_point_problem(const Ed25519PublicKey& key);

[[nodiscard]] bool ed25519_verify_strict(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                                         std::span<const std::uint8_t> message);

}  // namespace vantrel::core::bundle
