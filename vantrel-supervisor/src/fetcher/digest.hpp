// Digests of files, as lower-case hexadecimal text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

enum class DigestKind { sha1, sha256, sha512 };

// SHA-256, read in 512 KiB chunks through one buffer, so memory does not grow with the
// file. Failure: "Vantrel could not read {}.".
[[nodiscard]] std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// The digest of the kind: sha256 as `file_sha256_hex`, sha512 the same way; sha1 through
// the descriptor engine's SHA-1, streamed like SHA-256, failing with "{} cannot be read: {}".
[[nodiscard]] std::expected<std::string, std::string> file_digest_hex(const std::filesystem::path& path,
                                                                      DigestKind kind);

// `text` in lower case when it is exactly `digits` hexadecimal digits, as a published
// digest is compared with a computed one.
[[nodiscard]] std::optional<std::string> lower_hex_digest(std::string_view text, std::size_t digits);

}  // namespace vantrel::supervisor
