#include "supervisor/rcon/tcp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::supervisor {
namespace {

bool set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return false;
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<TcpSocket, int> connect_tcp(const SocketAddress& address, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return std::unexpected(ETIMEDOUT);
  TcpSocket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket.is_open()) return std::unexpected(errno);

  if (::connect(socket.fd(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::unexpected(ETIMEDOUT);
      pollfd waiting{socket.fd(), POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(errno);
    if (error != 0) return std::unexpected(error);
  }

  const int flags = fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return socket;
}

bool set_receive_time_limit(int fd, std::chrono::milliseconds limit) { return set_time_limit(fd, SO_RCVTIMEO, limit); }

bool set_send_time_limit(int fd, std::chrono::milliseconds limit) { return set_time_limit(fd, SO_SNDTIMEO, limit); }

std::expected<void, int> wait_readable(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(ETIMEDOUT);
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

bool set_no_delay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool is_time_out(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

}  // namespace vantrel::supervisor
