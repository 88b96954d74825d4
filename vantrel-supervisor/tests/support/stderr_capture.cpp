#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vantrel::test {

std::string capture_stderr(const std::function<void()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  std::thread reader([&out, fd = fds[0]] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  });
  try {
    body();
  } catch (...) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    throw;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return out;
}

}  // namespace vantrel::test
