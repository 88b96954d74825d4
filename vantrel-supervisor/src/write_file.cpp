#include "supervisor/write_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view contents) {
  unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(errno);
  while (!contents.empty()) {
    ssize_t written = ::write(file.get(), contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(file.release()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vantrel::supervisor
