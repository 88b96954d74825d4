#include "support/raw_tcp_fixture.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

namespace vantrel::test {

namespace {

// The Content-Length of a request head, 0 when it has none.
std::size_t raw_declared_length(std::string_view head) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    constexpr std::string_view kName = "Content-Length: ";
    if (line.starts_with(kName)) {
      std::size_t length = 0;
      std::from_chars(line.data() + kName.size(), line.data() + line.size(), length);
      return length;
    }
  }
  return 0;
}

void raw_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RawTcpFixture::RawTcpFixture(Script script)
    : script_(std::move(script)), server_([this](supervisor::unique_fd connection, const std::atomic<bool>& stopping) {
        serve(connection.get(), stopping);
      }) {}

std::vector<std::string> RawTcpFixture::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t RawTcpFixture::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

void RawTcpFixture::serve(int fd, const std::atomic<bool>& stopping) {
  {
    std::lock_guard guard(lock_);
    ++connections_;
    requests_.emplace_back();
  }
  std::string request;
  char buffer[4096];
  while (readable_until_stopped(fd, stopping)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t blank = request.find("\r\n\r\n");
    if (blank != std::string::npos && request.size() >= blank + 4 + raw_declared_length(request.substr(0, blank)))
      break;
  }
  {
    std::lock_guard guard(lock_);
    requests_.back() = request;
  }
  if (!script_.silent) raw_write_all(fd, script_.reply);
  // Held open until the client leaves or the fixture stops.
  if (script_.silent || !script_.close_after) drain_until_stopped(fd, stopping);
}

}  // namespace vantrel::test
