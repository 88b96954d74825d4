#include "supervisor/files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/unicode.hpp"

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
    // O_NOFOLLOW refuses a link at the name with ELOOP, which a loop of links on the way
    // to it gives too; only the former is a file of the wrong kind.
    if (error == ELOOP && (flags & O_NOFOLLOW) != 0 && ::fstatat(dir_fd, path, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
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

bool is_plain_file_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::optional<std::string> irregular_entry_kind(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return std::nullopt;
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISFIFO(status.st_mode)) return "a named pipe";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
  return "neither a file nor a folder";
}

std::optional<std::string> not_regular_file_sentence(const std::filesystem::path& path, std::string_view folder_name) {
  auto kind = irregular_entry_kind(path);
  if (!kind) return std::nullopt;
  return fmt::format("{} is not a regular file ({}); move it out of the {} and try again.",
                     core::unicode::to_valid_utf8(path.native()), *kind, folder_name);
}

}  // namespace vantrel::supervisor
