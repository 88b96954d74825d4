// Sealed records: how a game extension's kept secret (a sign-in) is written to disk.
// The first byte is the record's mode. Mode 2 is AES-256-GCM under the process's seal
// key: 12-byte nonce, ciphertext, 16-byte tag, with the purpose (the owner's name) as
// associated data, so a record never opens for another owner. Mode 3 is the plain form
// an earlier version kept without a key: purpose, a zero byte, the plaintext. It is still
// read, never written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::core::extensions {

// Why a record did not open. Nobody is shown the reason; the kinds keep the cases apart.
enum class SealRefusal : std::uint8_t {
  empty,           // no bytes at all
  windows_record,  // mode 1: made by the Windows build
  newer_version,   // mode 0 or 4 to 255
  no_key,          // mode 2 while no key is installed
  too_short,       // mode 2 without room for nonce and tag
  not_verified,    // mode 2 whose tag fails: another key, another purpose, changed bytes
  other_purpose,   // mode 3 kept for another owner, or without its zero byte
};

// Fails with "This computer could not keep that safe." when no key is installed (a secret
// is never written unsealed), or when the random source or the cipher fails.
[[nodiscard]] std::expected<std::string, std::string> seal_secret(std::string_view plaintext, std::string_view purpose);

// The plaintext of a mode-2 record sealed for `purpose` under the installed key, or of a
// mode-3 record kept for `purpose`.
[[nodiscard]] std::expected<std::string, SealRefusal> open_sealed_record(std::string_view record,
                                                                         std::string_view purpose);

}  // namespace vantrel::core::extensions
