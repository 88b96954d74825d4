#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace vantrel::test {

LoopbackServer::LoopbackServer(Serve serve)
    : serve_(std::move(serve)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 8) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the loopback server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { take_connections(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  thread_.join();
}

void LoopbackServer::take_connections() {
  while (readable_until_stopped(listener_.get(), stopping_)) {
    supervisor::unique_fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) serve_(std::move(connection), stopping_);
  }
}

bool readable_until_stopped(int fd, const std::atomic<bool>& stopping) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  while (!stopping) {
    const int ready = ::poll(&watched, 1, 20);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

void drain_until_stopped(int fd, const std::atomic<bool>& stopping) {
  std::array<char, 4096> sink{};
  while (readable_until_stopped(fd, stopping) && ::recv(fd, sink.data(), sink.size(), 0) > 0) {
  }
}

}  // namespace vantrel::test
