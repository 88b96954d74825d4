// Checking a bundle offer: the manifest's fields, the publisher's key, and the Ed25519
// signature over the seven-line message that names the bundle, its address, digest,
// lowest host revision, serial and platform.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/bundle/manifest.hpp"

namespace vantrel::core::bundle {

// "vantrel-bundle-v1", bundle, url, sha256, minHost, serial, platform, each ended by "\n".
[[nodiscard]] std::string bundle_signed_message(const Manifest& manifest);

// The manifest when every check passes, in order: it parses; bundle, url, sha256 and platform
// are neither blank nor hold a line break; the digest is 64 and the signature 128
// hexadecimal digits; the url is https; the key is 64 hexadecimal digits naming a curve
// point; the signature verifies strictly. Otherwise the message of the first failure.
[[nodiscard]] std::expected<Manifest, std::string> verify_bundle_manifest(std::string_view manifest_text,
                                                                          std::string_view public_key_hex);

}  // namespace vantrel::core::bundle
