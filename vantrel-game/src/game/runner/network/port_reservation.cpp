#include "game/runner/network/port_reservation.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vantrel::game::runner {

namespace {

// One socket bound to 127.0.0.1:port, listening when it is TCP; invalid on any failure.
supervisor::unique_fd bind_loopback(const core::descriptor::Port& port) {
  const bool tcp = port.proto == core::descriptor::PortProto::tcp;
  supervisor::unique_fd socket(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  if (tcp) {
    int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (tcp && ::listen(socket.get(), 128) != 0) return {};
  return socket;
}

}  // namespace

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    release();
    ports = std::move(other.ports);
    udp_sockets_ = std::move(other.udp_sockets_);
    tcp_listeners_ = std::move(other.tcp_listeners_);
  }
  return *this;
}

PortReservation::~PortReservation() { release(); }

void PortReservation::release() {
  udp_sockets_.clear();
  tcp_listeners_.clear();
}

std::expected<PortReservation, RunnerError> reserve_ports(const std::vector<core::descriptor::Port>& ports) {
  PortReservation reservation;
  for (const core::descriptor::Port& port : ports) {
    supervisor::unique_fd socket = bind_loopback(port);
    if (!socket) {
      // The system's reason is not shown: to the player the port is simply taken.
      return std::unexpected(
          RunnerError{RunnerErrorCode::port_unavailable,
                      fmt::format("Port {} is already in use. Stop the other server and try again.", port.port)});
    }
    auto& sockets =
        port.proto == core::descriptor::PortProto::tcp ? reservation.tcp_listeners_ : reservation.udp_sockets_;
    sockets.push_back(std::move(socket));
    reservation.ports[port.name] = port.port;
  }
  return reservation;
}

}  // namespace vantrel::game::runner
