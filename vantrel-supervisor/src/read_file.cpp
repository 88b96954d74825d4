#include "supervisor/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/bounded_append.hpp"

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

std::expected<void, int> read_whole_file_at(int dir_fd, const char* path, std::string& contents) {
  unique_fd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  contents.clear();
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_whole_file(const std::string& path) {
  std::string contents;
  if (auto read = read_whole_file_at(AT_FDCWD, path.c_str(), contents); !read) return std::unexpected(read.error());
  return contents;
}

std::expected<std::string, int> read_file_within(const std::string& path, std::uint64_t limit) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno);
  std::string contents;
  if (S_ISREG(status.st_mode)) {
    if (static_cast<std::uint64_t>(status.st_size) > limit) return std::unexpected(EFBIG);
    contents.reserve(static_cast<std::size_t>(status.st_size));
  }
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  char buffer[16384];
  while (true) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, most - contents.size()));
    ssize_t n = ::read(fd.get(), buffer, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return contents;
    core::append_within(contents, std::string_view(buffer, static_cast<std::size_t>(n)), most);
    if (contents.size() > limit) return std::unexpected(EFBIG);
  }
}

}  // namespace vantrel::supervisor
