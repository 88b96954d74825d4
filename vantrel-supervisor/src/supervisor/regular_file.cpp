#include "supervisor/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vantrel::supervisor {
namespace {

class RegularFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "regular file"; }
  [[nodiscard]] std::string message(int value) const override {
    return value == not_regular_file ? std::string("Not a regular file") : std::system_category().message(value);
  }
};

}  // namespace

std::expected<unique_fd, int> open_regular_file_at(int dir_fd, const char* path, int flags, mode_t mode) {
  unique_fd file(::openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!file) {
    const int error = errno;
    // A pipe nobody reads, opened for writing, and a socket answer ENXIO rather than open.
    struct stat status {};
    if (error == ENXIO && ::fstatat(dir_fd, path, &status, 0) == 0 && !S_ISREG(status.st_mode)) {
      return std::unexpected(not_regular_file);
    }
    return std::unexpected(error);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(errno);
  // A folder answers as a read of it would.
  if (S_ISDIR(status.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular_file);
  return file;
}

std::expected<unique_fd, int> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_regular_file_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::error_code file_error_code(int error) {
  // An error category is compared by its address, so there is one for the whole process.
  static const RegularFileCategory category;
  if (error == not_regular_file) return std::error_code(error, category);
  return std::error_code(error, std::system_category());
}

std::string file_error_text(int error) { return file_error_code(error).message(); }

}  // namespace vantrel::supervisor
