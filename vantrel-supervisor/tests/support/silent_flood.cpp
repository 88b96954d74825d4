#include "support/silent_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace vantrel::test {

SilentFlood::SilentFlood(std::uint16_t port, std::size_t connections, std::string first_bytes)
    : first_bytes_(std::move(first_bytes)),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      thread_([this, port, connections] { run(port, connections); }) {}

SilentFlood::~SilentFlood() {
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

namespace {

// A connection to 127.0.0.1:port under way; empty when it could not even be begun.
supervisor::unique_fd begin_connection(std::uint16_t port) {
  supervisor::unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return {};
  }
  return socket;
}

}  // namespace

void SilentFlood::run(std::uint16_t port, std::size_t connections) {
  std::vector<supervisor::unique_fd> held;
  std::vector<pollfd> watched(connections + 1);
  watched[0] = pollfd{stop_.get(), POLLIN, 0};
  // A connection is watched for its end once it is open, and for being open before.
  const auto begin = [&](std::size_t i) {
    held[i] = begin_connection(port);
    watched[i + 1] = pollfd{held[i].get(), POLLOUT, 0};
  };
  held.resize(connections);
  for (std::size_t i = 0; i < connections; ++i) begin(i);
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) return;
    for (std::size_t i = 0; i < connections; ++i) {
      pollfd& one = watched[i + 1];
      if (one.revents == 0) continue;
      one.revents = 0;
      if (one.events == POLLOUT) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
          // Never opened (the server has gone): left alone, as a refused connection is.
          held[i].reset();
          one.fd = -1;
          continue;
        }
        if (!first_bytes_.empty()) (void)::send(one.fd, first_bytes_.data(), first_bytes_.size(), MSG_NOSIGNAL);
        one.events = POLLIN;
        continue;
      }
      // A connection that sends nothing more is only ever readable at its end (a server
      // that answers its first bytes says nothing while it waits for the rest of them).
      begin(i);
      ++reopened_;
    }
  }
}

}  // namespace vantrel::test
