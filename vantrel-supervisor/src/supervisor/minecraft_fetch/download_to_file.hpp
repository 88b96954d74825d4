// Downloading one address into one file through a part file that takes the file's name
// only when the whole body arrived and its digest, when one is expected, matched.
// Transient failures are retried, at most four attempts in all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "supervisor/fetcher/digest.hpp"

namespace vantrel::supervisor {

struct ExpectedDigest {
  std::string hex;
  DigestKind kind = DigestKind::sha256;
};

// Blocks for the whole download, pauses included. Without an expected digest only https
// addresses are fetched; with one, http too. Failures are the user's messages.
[[nodiscard]] std::expected<void, std::string> http_download_to_file(std::string_view address,
                                                                     const std::filesystem::path& destination,
                                                                     const std::optional<ExpectedDigest>& expected,
                                                                     const std::function<bool()>& stop_check);

// The same over https only, with the address and every redirect kept on `hosts` (as
// `is_trusted_https_url` judges them): for files whose vendor publishes no digest. A
// redirect elsewhere ends the download with "{host} could not be reached. …".
[[nodiscard]] std::expected<void, std::string> http_download_to_file(std::string_view address,
                                                                     const std::filesystem::path& destination,
                                                                     const std::optional<ExpectedDigest>& expected,
                                                                     const std::function<bool()>& stop_check,
                                                                     std::span<const std::string> hosts);

// A Retry-After value as whole seconds: only visible ASCII, spaces and tabs, trimmed, one
// optional leading "+", decimal digits that fit; nothing for anything else (a date too).
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace vantrel::supervisor
