#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vantrel::test {

std::string capture_stderr(const std::function<void()>& body) { return capture_stderr(body, nullptr); }

std::string capture_stderr(const std::function<void()>& body, const std::function<void(std::string_view)>& on_line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  std::thread reader([&out, &on_line, fd = fds[0]] {
    char buffer[4096];
    ssize_t n;
    std::size_t line_start = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (!on_line) continue;
      for (std::size_t end = out.find('\n', line_start); end != std::string::npos; end = out.find('\n', line_start)) {
        on_line(std::string_view(out).substr(line_start, end - line_start));
        line_start = end + 1;
      }
    }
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
