// Fetching a small text (a version list, a checksum) into memory through a part file of
// the fetch's base folder.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "supervisor/fetcher/fetch_request.hpp"

namespace vantrel::supervisor {

// The most a small file may hold: 1 MiB.
inline constexpr std::uint64_t small_file_limit = 1024 * 1024;

// The body of an https address, at most `small_file_limit` bytes. The transfer itself
// stops at the limit, so an endpoint that sends far more fills neither the disk nor the
// memory. The part file is always removed again.
[[nodiscard]] std::expected<std::string, std::string> fetch_small_file(std::string_view address,
                                                                       const FetchRequest& request);

}  // namespace vantrel::supervisor
