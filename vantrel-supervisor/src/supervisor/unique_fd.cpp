#include "supervisor/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::supervisor {

void unique_fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{unique_fd(fds[0]), unique_fd(fds[1])};
}

}  // namespace vantrel::supervisor
