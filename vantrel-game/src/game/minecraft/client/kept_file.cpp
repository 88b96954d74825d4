#include "game/minecraft/client/kept_file.hpp"

#include <algorithm>
#include <system_error>

#include "core/unicode.hpp"
#include "game/minecraft/client/job_pool.hpp"
#include "supervisor/fetcher/digest.hpp"

namespace vantrel::game::minecraft_client {

bool file_matches(const ExpectedFile& file) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file.path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  if (file.size != 0) {
    const std::uintmax_t size = std::filesystem::file_size(file.path, error);
    if (error || size != file.size) return false;
  }
  if (file.sha1.empty()) return true;
  const auto digest = supervisor::file_digest_hex(file.path, supervisor::DigestKind::sha1);
  return digest && core::unicode::equals_ascii_ignore_case(*digest, file.sha1);
}

std::vector<char> files_matching(std::span<const ExpectedFile> files, std::size_t threads) {
  std::vector<char> matching(files.size(), 0);
  if (files.empty()) return matching;
  // Each job writes its own element only.
  (void)run_job_pool(
      files.size(), std::min(threads, files.size()), "client-check", JobFailure::carries_on,
      [&](std::size_t index, const std::function<bool()>&) -> std::optional<std::string> {
        matching[index] = file_matches(files[index]) ? 1 : 0;
        return std::nullopt;
      },
      std::nullopt);
  return matching;
}

}  // namespace vantrel::game::minecraft_client
