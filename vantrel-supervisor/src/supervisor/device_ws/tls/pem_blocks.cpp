#include "supervisor/device_ws/tls/pem_blocks.hpp"

#include <cstdint>
#include <optional>

#include "core/text/base64_digit.hpp"
#include "core/unicode.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

// The body without white space, decoded; nothing when a character is not base64.
std::optional<std::string> decode_pem_body(std::string_view body) {
  std::string decoded;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t at = 0; at < body.size();) {
    const auto character = core::unicode::decode_at(body, at);
    at += character.length;
    if (character.valid && core::unicode::is_white_space(character.scalar)) continue;
    if (body[at - character.length] == '=') break;  // what follows the padding is ignored
    const int digit = character.length == 1 ? core::base64_digit(body[at - 1], '+', '/') : -1;
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      decoded.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return decoded;
}

}  // namespace

std::vector<std::string> parse_pem_blocks(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<std::string> blocks;
  std::size_t position = 0;
  for (;;) {
    const std::size_t opened = text.find(begin, position);
    if (opened == std::string_view::npos) break;
    const std::size_t body_start = opened + begin.size();
    const std::size_t closed = text.find(end, body_start);
    if (closed == std::string_view::npos) break;
    if (auto block = decode_pem_body(text.substr(body_start, closed - body_start))) blocks.push_back(std::move(*block));
    position = closed + end.size();
  }
  return blocks;
}

}  // namespace vantrel::supervisor::device_ws
