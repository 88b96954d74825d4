#include "support/raw_tcp_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>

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

// Waits for input or the stop, in short turns; false once stopping.
bool raw_wait_readable(int fd, const std::atomic<bool>& stopping) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  while (!stopping) {
    const int ready = ::poll(&watched, 1, 20);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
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

RawTcpFixture::RawTcpFixture(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the raw TCP fixture cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

RawTcpFixture::~RawTcpFixture() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
}

std::vector<std::string> RawTcpFixture::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t RawTcpFixture::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

void RawTcpFixture::serve() {
  while (raw_wait_readable(listener_, stopping_)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard guard(lock_);
      ++connections_;
      requests_.emplace_back();
    }
    std::string request;
    char buffer[4096];
    while (raw_wait_readable(fd, stopping_)) {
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
    if (script_.silent || !script_.close_after) {
      while (!stopping_) {
        pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&watched, 1, 20) > 0) {
          char drop[512];
          if (::recv(fd, drop, sizeof drop, 0) <= 0) break;  // the client left
        }
      }
    }
    ::close(fd);
  }
}

}  // namespace vantrel::test
