#include "core/engine/extensions/seal_key.hpp"

#include <mutex>

#include "core/unicode.hpp"

namespace vantrel::core::extensions {
namespace {

struct SealKeySlot {
  std::mutex lock;  // guards key
  std::optional<SealKey> key;
};

SealKeySlot& slot() {
  static SealKeySlot instance;
  return instance;
}

}  // namespace

std::expected<void, std::string> install_seal_key_hex(std::string_view text) {
  std::string_view digits = unicode::trim_white_space(text);
  SealKey key{};
  bool valid = digits.size() == key.size() * 2;
  for (std::size_t i = 0; valid && i < key.size(); ++i) {
    int high = unicode::ascii_hex_value(digits[2 * i]);
    int low = unicode::ascii_hex_value(digits[2 * i + 1]);
    valid = high >= 0 && low >= 0;
    if (valid) key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!valid) return std::unexpected(std::string("The key for keeping sign-ins safe is not 64 hex digits."));
  std::lock_guard guard(slot().lock);
  slot().key = key;
  return {};
}

bool seal_key_installed() {
  std::lock_guard guard(slot().lock);
  return slot().key.has_value();
}

std::optional<SealKey> installed_seal_key() {
  std::lock_guard guard(slot().lock);
  return slot().key;
}

}  // namespace vantrel::core::extensions
