#include "supervisor/files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/bounded_append.hpp"

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

// Reads what is left of `fd` onto `contents`, refusing with EFBIG what runs past `limit`
// before holding more than it and one byte. A regular file's size is looked at first, so
// one that is too large is refused unread and one that fits takes one allocation.
std::expected<void, int> read_rest(int fd, std::string& contents, std::uint64_t limit) {
  const bool limited = limit != UINT64_MAX;
  if (limited) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(errno);
    if (S_ISREG(status.st_mode)) {
      if (static_cast<std::uint64_t>(status.st_size) > limit) return std::unexpected(EFBIG);
      contents.reserve(static_cast<std::size_t>(status.st_size));
    }
  }
  const std::uint64_t most = limited ? limit + 1 : limit;
  char buffer[16384];
  while (true) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, most - contents.size()));
    ssize_t n = ::read(fd, buffer, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    core::append_within(contents, std::string_view(buffer, static_cast<std::size_t>(n)), most);
    if (contents.size() > limit) return std::unexpected(EFBIG);
  }
}

}  // namespace

std::expected<void, int> read_whole_file_at(int dir_fd, const char* path, std::string& contents) {
  auto fd = open_regular_file_at(dir_fd, path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  contents.clear();
  return read_rest(fd->get(), contents, UINT64_MAX);
}

std::expected<std::string, int> read_whole_file(const std::string& path) {
  std::string contents;
  if (auto read = read_whole_file_at(AT_FDCWD, path.c_str(), contents); !read) return std::unexpected(read.error());
  return contents;
}

std::expected<std::string, int> read_file_within(const std::string& path, std::uint64_t limit) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string contents;
  if (auto read = read_rest(fd->get(), contents, limit); !read) return std::unexpected(read.error());
  return contents;
}

std::expected<std::string, int> read_record_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  std::string contents;
  if (auto read = read_rest(fd->get(), contents, limit); !read) return std::unexpected(read.error());
  return contents;
}

std::expected<std::string, int> read_whole_stream(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  std::string contents;
  if (auto read = read_rest(fd.get(), contents, UINT64_MAX); !read) return std::unexpected(read.error());
  return contents;
}

}  // namespace vantrel::supervisor
