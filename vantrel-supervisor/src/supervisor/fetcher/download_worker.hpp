// The fetch pipeline's download of one address into one part file: resumes a part file
// left by an earlier run with a range request, keeps a complete one, reports progress in
// bytes, ends within 100 ms of a stop request, and can hold every redirect to one site.
// Callers check the finished file and decide what it becomes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/fetch_request.hpp"
#include "supervisor/http/client.hpp"

namespace vantrel::supervisor {

// Blocks the calling thread (never a task of an event loop) until the download ends.
// `size_limit`: bytes the file must never exceed. `site`: an address whose origin every
// redirect and the final answer must keep. `schemes`: https_only refuses a redirect to any
// other scheme. Progress goes to `request.progress`, at most once per 4 MiB and at the
// end; `request.stop_check` is asked at least every 100 ms. Nothing is retried here;
// after a failure the part file stays for the next attempt to resume, except when the
// answer outgrew `size_limit`.
//
// With `digest`, the part file is hashed in the same pass as it is written (and what an
// earlier run left of it, read once): on success `digest` holds the SHA-256 of the whole
// part file, so the caller need not read it again.
[[nodiscard]] std::expected<void, std::string> download_worker(
    std::string_view address, const std::filesystem::path& part_path, std::optional<std::uint64_t> expected_size,
    std::optional<std::uint64_t> size_limit, std::optional<std::string_view> site, const FetchRequest& request,
    http::SchemeRule schemes = http::SchemeRule::http_or_https, Sha256Stream* digest = nullptr);

// The failure of a download that outgrew its size limit, for callers that word that case
// in their own terms.
[[nodiscard]] std::string oversize_download_message(std::string_view address);

}  // namespace vantrel::supervisor
