#include "supervisor/fetcher/build_id.hpp"

#include <filesystem>
#include <system_error>

#include "supervisor/fetcher/digest.hpp"

namespace vantrel::supervisor {

std::expected<std::string, BuildIdError> running_build_id() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return std::unexpected(BuildIdError{BuildIdError::Kind::program_unknown, {}});
  auto digest = file_sha256_hex(program);
  if (!digest) return std::unexpected(BuildIdError{BuildIdError::Kind::unreadable, digest.error()});
  return digest->substr(0, 12);
}

}  // namespace vantrel::supervisor
