#include "supervisor/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vantrel::supervisor {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace vantrel::supervisor
