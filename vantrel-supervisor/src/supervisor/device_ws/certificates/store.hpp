// The certificate store in the device's storage folder: "chain.pem" (the chain as the
// authority delivered it), "key.pem" (its private key, owner-only) and "issued-at" (the
// issue time in seconds since 1970). Every file is replaced whole, so a crash or a full disk
// never leaves half a key or a key beside another certificate's chain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor::device_ws {

struct StoredCertificate {
  std::string chain;
  std::string key;
  std::uint64_t issued_at = 0;

  friend bool operator==(const StoredCertificate&, const StoredCertificate&) = default;
};

// The stored certificate; nothing when a file cannot be read as UTF-8 text, "issued-at" is
// not an unsigned decimal number (white space around it and one leading "+" allowed), or
// the chain or the key is empty.
[[nodiscard]] std::optional<StoredCertificate> load_certificate_store(const std::filesystem::path& folder);

// Replaces the file with `bytes`, leaving it owner-only (0600) even when it was there with
// another mode. Error: the system's text.
[[nodiscard]] std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Creates the folder (with its parents) and stores the certificate in it. The three files
// are written beside their targets first and renamed over them only when all three are
// written, so a failure leaves the store as it was. Error: the system's text.
[[nodiscard]] std::expected<void, std::string> store_certificate(const std::filesystem::path& folder,
                                                                 const StoredCertificate& certificate);

}  // namespace vantrel::supervisor::device_ws
