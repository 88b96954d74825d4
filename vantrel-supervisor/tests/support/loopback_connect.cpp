#include "support/loopback_connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vantrel::test {

supervisor::unique_fd connect_loopback(std::uint16_t port) {
  supervisor::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

LoopbackListener listen_loopback(int backlog) {
  LoopbackListener listener{supervisor::unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!listener.socket ||
      ::bind(listener.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.socket.get(), backlog) != 0 ||
      ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return {};
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

LoopbackPair connect_loopback_pair() {
  const LoopbackListener listener = listen_loopback(1);
  if (!listener.socket) return {};
  LoopbackPair pair;
  pair.connected = connect_loopback(listener.port);
  if (!pair.connected) return {};
  pair.accepted = supervisor::unique_fd(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!pair.accepted) return {};
  return pair;
}

}  // namespace vantrel::test
