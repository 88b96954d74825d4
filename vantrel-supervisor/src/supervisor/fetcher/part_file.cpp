#include "supervisor/fetcher/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "supervisor/files/regular_file.hpp"

namespace vantrel::supervisor {
namespace {

bool is_link(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The open refuses a link at the name as a file of the wrong kind; to callers of a part
// file that is ELOOP, the errno of an open that does not follow it.
int part_file_error(const std::filesystem::path& path, int error) {
  return error == not_regular_file && is_link(path) ? ELOOP : error;
}

}  // namespace

std::expected<PartFile, int> PartFile::create(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  auto file = open_regular_file(path, kFlags);
  // A link in the part file's place is never one of ours: it goes, and is never written
  // through, so a download cannot land outside its folder.
  if (!file && part_file_error(path, file.error()) == ELOOP && ::unlink(path.c_str()) == 0) {
    file = open_regular_file(path, kFlags);
  }
  if (!file) return std::unexpected(part_file_error(path, file.error()));
  return PartFile(file->release());
}

std::expected<PartFile, int> PartFile::reopen_at(const std::filesystem::path& path, std::uint64_t offset) {
  auto opened = open_regular_file(path, O_WRONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(part_file_error(path, opened.error()));
  const int fd = opened->release();
  PartFile file(fd);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
  return file;
}

PartFile::PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PartFile::~PartFile() { close(); }

std::expected<void, int> PartFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void PartFile::flush() {
  while (fd_ >= 0 && ::fsync(fd_) != 0 && errno == EINTR) {
  }
}

void PartFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vantrel::supervisor
