#include "core/bundle/verify.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/bundle/ed25519.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::bundle {

namespace {

bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!unicode::is_ascii_hex_digit(c)) return false;
  }
  return true;
}

template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view hex) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(unicode::ascii_hex_value(hex[2 * i]) << 4 | unicode::ascii_hex_value(hex[2 * i + 1]));
  }
  return bytes;
}

std::optional<std::string> text_member_problem(std::string_view name, std::string_view value) {
  if (unicode::trim_white_space(value).empty()) return fmt::format("the manifest has no {}", name);
  if (value.find_first_of("\n\r") != std::string_view::npos) {
    return fmt::format("the manifest's {} contains a line break", name);
  }
  return std::nullopt;
}

}  // namespace

std::string bundle_signed_message(const Manifest& manifest) {
  return fmt::format("vantrel-bundle-v1\n{}\n{}\n{}\n{}\n{}\n{}\n", manifest.bundle, manifest.url, manifest.sha256,
                     manifest.min_host, manifest.serial, manifest.platform);
}

std::expected<Manifest, std::string> verify_bundle_manifest(std::string_view manifest_text,
                                                            std::string_view public_key_hex) {
  auto manifest = deserialize_manifest(manifest_text);
  if (!manifest) return std::unexpected("the manifest did not parse: " + manifest.error());
  const std::pair<std::string_view, const std::string&> text_members[] = {
      {"bundle", manifest->bundle},
      {"url", manifest->url},
      {"sha256", manifest->sha256},
      {"platform", manifest->platform},
  };
  for (const auto& [name, value] : text_members) {
    if (auto problem = text_member_problem(name, value)) return std::unexpected(std::move(*problem));
  }
  if (!is_hex_of_length(manifest->sha256, 64)) {
    return std::unexpected(std::string("the manifest's sha256 is not 64 hex characters"));
  }
  if (!is_hex_of_length(manifest->signature, 128)) {
    return std::unexpected(std::string("the manifest's signature is not 128 hex characters"));
  }
  if (!manifest->url.starts_with("https://")) return std::unexpected(std::string("the manifest's url is not https"));
  if (!is_hex_of_length(public_key_hex, 64)) {
    return std::unexpected(std::string("the public key is not 64 hex characters"));
  }
  const Ed25519PublicKey key = decode_hex<32>(public_key_hex);
  const Ed25519Signature signature = decode_hex<64>(manifest->signature);
  if (auto problem = ed25519_point_problem(key)) {
    return std::unexpected(fmt::format("the public key is not a valid one: {}", *problem));
  }
  const std::string message = bundle_signed_message(*manifest);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  if (!ed25519_verify_strict(key, signature, bytes)) {
    return std::unexpected(std::string("the manifest's signature does not match"));
  }
  return std::move(*manifest);
}

}  // namespace vantrel::core::bundle
