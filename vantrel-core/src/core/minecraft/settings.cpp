#include "core/minecraft/settings.hpp"

#include "core/digest/md5.hpp"

namespace vantrel::core::minecraft {

std::string offline_player_uuid(std::string_view name) {
  std::string input = "OfflinePlayer:";
  input.append(name);
  std::array<std::uint8_t, 16> bytes = md5_digest(input);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x30);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace vantrel::core::minecraft
