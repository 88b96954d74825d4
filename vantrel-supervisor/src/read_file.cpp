#include "supervisor/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace vantrel::supervisor
