#include "supervisor/executor/runtime_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/unicode.hpp"
#include "supervisor/files/regular_file.hpp"

namespace vantrel::supervisor {

std::expected<RuntimeLock, std::string> lock_runtime(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return std::unexpected(std::string("The runtime lock cannot be a link."));
  }
  // O_NOFOLLOW keeps a link that appears after the check above from being
  // followed.
  auto file = open_regular_file(path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!file && file.error() == not_regular_file) {
    return std::unexpected(
        fmt::format("The runtime lock {} is not a regular file.", core::unicode::to_valid_utf8(path.native())));
  }
  if (!file) return std::unexpected(std::string("This runtime is in use or its lock cannot be opened."));
  int rc = 0;
  do {
    rc = ::flock(file->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::string("This runtime is in use."));
  return RuntimeLock{std::move(*file)};
}

}  // namespace vantrel::supervisor
