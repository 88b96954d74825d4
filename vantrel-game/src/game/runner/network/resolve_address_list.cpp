#include "game/runner/network/resolve_address_list.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vantrel::game::runner {

std::expected<supervisor::unique_fd, std::string> resolve_address_list(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return std::unexpected(
        fmt::format("{}:{} could not be resolved to any address: {}", host, port, ::gai_strerror(resolved)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string last_error = fmt::format("{}:{} could not be resolved to any address", host, port);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    supervisor::unique_fd socket(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!socket) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::bind(socket.get(), address->ai_addr, address->ai_addrlen) == 0) return socket;
    last_error = std::strerror(errno);
  }
  return std::unexpected(std::move(last_error));
}

}  // namespace vantrel::game::runner
