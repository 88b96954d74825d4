#include "supervisor/fetcher/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vantrel::supervisor {

std::expected<PartFile, int> PartFile::create(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), kFlags, 0666);
  // A link in the part file's place is never one of ours: it goes, and is never written
  // through, so a download cannot land outside its folder.
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), kFlags, 0666);
  if (fd < 0) return std::unexpected(errno);
  return PartFile(fd);
}

std::expected<PartFile, int> PartFile::reopen_at(const std::filesystem::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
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
